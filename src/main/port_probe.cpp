#include "main/port_probe.hpp"

#include "http/server.hpp"
#include "util/host_port.hpp"

namespace harlume {

ProbeResult probePorts(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t first)
{
    ProbeResult result;
    for (int i = 0; i < portTries; ++i) {
        // No range check is made on the requested port; near the end of the 64-bit range the
        // numbers wrap instead of overflowing.
        const auto port
            = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(i));
        result.lastTried = port;
        const std::error_code ec = http::listenTcp(acceptor, host, port);
        if (!ec) {
            boost::system::error_code local;
            const auto endpoint = acceptor.local_endpoint(local);
            result.port = local ? static_cast<int>(port) : endpoint.port();
            return result;
        }
        result.lastError = "listen tcp " + joinHostPort(host, port) + ": " + ec.message();
    }
    return result;
}

} // namespace harlume
