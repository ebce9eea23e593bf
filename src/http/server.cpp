#include "http/server.hpp"

#include "http/peer_limit.hpp"
#include "util/host_port.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace harlume::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Status listenTcp(tcp::acceptor& acceptor, const std::string& host, std::int64_t port)
{
    const auto failed
        = [&](std::error_code ec) { return Error(ec, "listen tcp " + joinHostPort(host, port)); };
    if (port < 0 || port > 65535)
        return failed(std::make_error_code(std::errc::invalid_argument));
    boost::system::error_code ec;
    tcp::resolver resolver(acceptor.get_executor());
    const auto results = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec)
        return failed(ec);
    // A name such as "localhost" often resolves to ::1 before 127.0.0.1, while the window and the
    // logged address use 127.0.0.1: IPv4 addresses are tried first.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    // Not std::ranges: clang 14 cannot compile ranges::stable_partition with libstdc++ 12.
    std::stable_partition(
        endpoints.begin(), endpoints.end(), [](const tcp::endpoint& e) { return e.protocol() == tcp::v4(); });
    for (const tcp::endpoint& endpoint : endpoints) {
        if (acceptor.is_open())
            acceptor.close(ec);
        acceptor.open(endpoint.protocol(), ec);
        if (ec)
            continue;
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (endpoint.protocol() == tcp::v6())
            acceptor.set_option(asio::ip::v6_only(true), ec);
        acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            return {};
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return failed(ec ? std::error_code(ec) : std::make_error_code(std::errc::address_not_available));
}

namespace {

// Failures that pass once the system has freed resources; accepting goes on after a pause.
bool isTemporary(const boost::system::error_code& ec)
{
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM: return ec.category() == boost::system::system_category();
    default: return false;
    }
}

} // namespace

Status serve(tcp::acceptor& acceptor, const Router& router)
{
    // A peer that closes early must end its own connection's writes, not the process; so must a
    // file that outgrows the process's file-size limit.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const std::shared_ptr<PeerLimit> peers = PeerLimit::create();
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(acceptor.get_executor());
        acceptor.accept(socket, ec);
        if (ec) {
            if (!isTemporary(ec))
                return Error(ec, "accept");
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            continue;
        }
        pause = std::chrono::milliseconds(5);
        // A peer over its share is closed here, before a thread is spent on it.
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec)
            continue; // gone already
        std::optional<PeerLimit::Slot> slot = peers->admit(peer.address());
        if (!slot)
            continue;
        try {
            // The slot lives as long as the thread's connection.
            std::thread([s = std::move(socket), held = std::move(*slot), &router]() mutable {
                serveConnection(std::move(s), router);
                (void)held;
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the socket closes and the slot frees as the lambda is destroyed.
        }
    }
}

} // namespace harlume::http
