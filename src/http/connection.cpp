// One connection's loop: read a request head, hand the request to the router, finish the reply,
// and go on while the connection can be reused. Handlers pull the body through SocketBody and
// write through SocketSink; nothing here knows about routes.
#include "http/server.hpp"

#include "http/query.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace harlume::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t headerLimit = 1 << 20;
// How much of an unread body is read and dropped so that the connection can serve another request.
constexpr std::uint64_t drainLimit = 256 * 1024;

bool writeAll(int fd, std::string_view data, int flags)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class SocketSink final : public ReplySink {
public:
    explicit SocketSink(int fd) : fd_(fd) {}

    bool write(std::string_view head, std::string_view body) override
    {
        std::array<iovec, 2> parts{{{const_cast<char*>(head.data()), head.size()},
                                    {const_cast<char*>(body.data()), body.size()}}};
        std::size_t first = 0;
        while (first < parts.size()) {
            msghdr msg{};
            msg.msg_iov = parts.data() + first;
            msg.msg_iovlen = parts.size() - first;
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            auto left = static_cast<std::size_t>(n);
            while (first < parts.size() && left >= parts[first].iov_len) {
                left -= parts[first].iov_len;
                ++first;
            }
            if (first < parts.size()) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        }
        return true;
    }

    std::int64_t writeFile(std::string_view head, int fd, std::int64_t length,
                           std::error_code& ec) override
    {
        // MSG_MORE keeps the head in the same segment as the first file bytes.
        if (!writeAll(fd_, head, length > 0 ? MSG_MORE : 0)) {
            ec = std::error_code(errno, std::system_category());
            return 0;
        }
        std::int64_t sent = 0;
        while (sent < length) {
            const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, 1 << 30));
            const ssize_t n = ::sendfile(fd_, fd, nullptr, chunk);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ec = std::error_code(errno, std::system_category());
                break;
            }
            if (n == 0)
                break; // the file is shorter than announced
            sent += n;
        }
        return sent;
    }

private:
    int fd_;
};

// The request body. A body framed by Content-Length is read straight from the socket into the
// caller's buffer (after the bytes that arrived with the head), which saves a copy and many small
// reads on large uploads; a chunked body goes through the parser.
class SocketBody final : public BodySource {
public:
    SocketBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser)
        : socket_(socket), buffer_(buffer), parser_(parser)
    {
        const auto expect = parser_.get()[bhttp::field::expect];
        expectsContinue_ = beast::iequals(expect, "100-continue");
        if (!parser_.chunked()) {
            remaining_ = parser_.content_length().value_or(0);
            direct_ = true;
        }
    }

    std::size_t read(std::span<char> buf, std::error_code& ec) override
    {
        ec.clear();
        if (failed_) {
            ec = failed_;
            return 0;
        }
        if (finished() || buf.empty())
            return 0;
        if (expectsContinue_) {
            expectsContinue_ = false;
            if (!writeAll(socket_.native_handle(), "HTTP/1.1 100 Continue\r\n\r\n", 0))
                return fail(std::make_error_code(std::errc::broken_pipe), ec);
        }
        return direct_ ? readDirect(buf, ec) : readParsed(buf, ec);
    }

    bool finished() const { return direct_ ? remaining_ == 0 : parser_.is_done(); }
    bool stillExpectsContinue() const { return expectsContinue_; }

private:
    std::size_t fail(std::error_code error, std::error_code& ec)
    {
        failed_ = error;
        ec = error;
        return 0;
    }

    std::size_t readDirect(std::span<char> buf, std::error_code& ec)
    {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
        if (buffer_.size() > 0) {
            const std::size_t n = std::min(want, buffer_.size());
            std::memcpy(buf.data(), buffer_.data().data(), n);
            buffer_.consume(n);
            remaining_ -= n;
            return n;
        }
        for (;;) {
            const ssize_t n = ::recv(socket_.native_handle(), buf.data(), want, 0);
            if (n > 0) {
                remaining_ -= static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (n < 0 && errno == EINTR)
                continue;
            return fail(n == 0 ? std::error_code(make_error_code(bhttp::error::partial_message))
                               : std::error_code(errno, std::system_category()),
                        ec);
        }
    }

    std::size_t readParsed(std::span<char> buf, std::error_code& ec)
    {
        auto& body = parser_.get().body();
        for (;;) {
            body.data = buf.data();
            body.size = buf.size();
            boost::system::error_code bec;
            bhttp::read_some(socket_, buffer_, parser_, bec);
            const std::size_t n = buf.size() - body.size;
            body.data = nullptr;
            if (bec == bhttp::error::need_buffer)
                bec = {};
            if (bec) {
                failed_ = bec;
                if (n > 0)
                    return n;
                ec = failed_;
                return 0;
            }
            if (n > 0 || parser_.is_done())
                return n;
        }
    }

    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expectsContinue_ = false;
    bool direct_ = false;
    std::uint64_t remaining_ = 0;
    std::error_code failed_;
};

// Reads and drops what is left of a body, up to `drainLimit`. True when it ended in time.
bool drain(SocketBody& body)
{
    if (body.stillExpectsContinue())
        return false; // the client waits for our word before sending; don't ask for the body
    std::array<char, 16384> scratch{};
    std::uint64_t total = 0;
    for (;;) {
        std::error_code ec;
        const std::size_t n = body.read(scratch, ec);
        if (ec)
            return false;
        if (n == 0)
            return true;
        total += n;
        if (total > drainLimit)
            return false;
    }
}

// Ends the connection without destroying the reply: stop sending, then read and drop what the
// client still sends for a short while, so the close does not reset a reply it has not read.
void lingeringClose(tcp::socket& socket)
{
    const int fd = socket.native_handle();
    ::shutdown(fd, SHUT_WR);
    std::array<char, 16384> scratch{};
    std::size_t total = 0;
    for (int round = 0; round < 20 && total < (1u << 20); ++round) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            break;
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

void writeBadRequest(int fd, std::string_view status)
{
    std::string reply = "HTTP/1.1 ";
    reply += status;
    reply += "\r\nDate: ";
    reply += httpDate();
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += status;
    writeAll(fd, reply, 0);
}

std::string remoteAddress(const tcp::socket& socket)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return {};
    const auto address = peer.address();
    std::string out;
    if (address.is_v6()) {
        out += '[';
        out += address.to_string();
        out += ']';
    } else {
        out += address.to_string();
    }
    out += ':';
    out += std::to_string(peer.port());
    return out;
}

// Splits the request target into raw path and raw query; an absolute-form target loses its
// scheme and authority. Empty when the target cannot name a resource.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
            target.remove_prefix(scheme.size());
            const std::size_t slash = target.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    if (target.empty() || (target.front() != '/' && target.front() != '?'))
        return std::nullopt;
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return std::pair{target, std::string_view{}};
    return std::pair{target.substr(0, q), target.substr(q + 1)};
}

// Reads a request head into `parser`. The parser's own limit counts only the bytes it has not yet
// taken, and it takes a head line by line as lines arrive; narrowing the limit by what it took
// bounds the head as a whole.
void readHead(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, boost::system::error_code& ec)
{
    parser.eager(false);
    std::size_t taken = 0;
    for (;;) {
        if (buffer.size() > 0) {
            if (taken >= headerLimit) {
                ec = bhttp::error::header_limit;
                return;
            }
            parser.header_limit(static_cast<std::uint32_t>(headerLimit - taken));
            const std::size_t n = parser.put(buffer.data(), ec);
            buffer.consume(n);
            taken += n;
            if (ec != bhttp::error::need_more)
                return;
        }
        const std::size_t n = socket.read_some(buffer.prepare(64 * 1024), ec);
        buffer.commit(n);
        if (ec == asio::error::eof) {
            ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
            return;
        }
        if (ec)
            return;
    }
}

} // namespace

void serveConnection(tcp::socket socket, const Router& router)
{
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const int fd = socket.native_handle();
    const std::string remote = remoteAddress(socket);
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024); // chunked bodies are read in pieces of the free capacity

    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);
        readHead(socket, buffer, parser, ec);
        if (ec) {
            if (ec == bhttp::error::header_limit)
                writeBadRequest(fd, "431 Request Header Fields Too Large");
            else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                     ec != asio::error::connection_reset && ec != bhttp::error::partial_message)
                writeBadRequest(fd, "400 Bad Request");
            lingeringClose(socket);
            return;
        }

        auto& head = parser.get();
        // A transfer coding that does not end in "chunked" leaves the body's length unknown; taken
        // as no body, its bytes would be read as the next request.
        if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
            writeBadRequest(fd, "400 Bad Request");
            lingeringClose(socket);
            return;
        }
        const std::string_view method(head.method_string().data(), head.method_string().size());
        const std::string_view target(head.target().data(), head.target().size());
        Request request;
        request.method = method;
        request.target = target;
        request.remoteAddr = remote;
        for (const auto& field : head)
            request.headers.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
                                         std::string_view(field.value().data(), field.value().size()));

        SocketSink sink(fd);
        Reply reply(sink, method == "HEAD" ? Method::head : Method::other);
        const bool keepAlive = parser.keep_alive();
        if (!keepAlive)
            reply.closeAfter();

        if (method == "OPTIONS" && target == "*") {
            reply.send({});
        } else {
            const auto parts = splitTarget(target);
            std::optional<std::string> path;
            if (parts)
                path = percentDecode(parts->first, false);
            if (!path) {
                writeBadRequest(fd, "400 Bad Request");
                lingeringClose(socket);
                return;
            }
            request.rawPath = parts->first;
            request.rawQuery = parts->second;
            request.path = std::move(*path);
            SocketBody body(socket, buffer, parser);
            request.body = &body;

            // A body the handler left unread is drained afterwards so the connection can be
            // reused; a large one ends the connection instead.
            router.serve(request, reply);
            if (!reply.sent())
                reply.send({});
            if (reply.broken() || !keepAlive || reply.closing() || !drain(body)) {
                lingeringClose(socket);
                return;
            }
        }
        if (reply.broken() || !keepAlive) {
            lingeringClose(socket);
            return;
        }
    }
}

} // namespace harlume::http
