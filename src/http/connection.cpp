// One connection's loop: read a request head, hand the request to the router, finish the reply,
// and go on while the connection can be reused. Handlers pull the body through RequestBody and
// write through SocketSink; nothing here knows about routes. Nothing a handler throws leaves here.
#include "http/server.hpp"

#include "http/peer_watch.hpp"
#include "http/reply_forms.hpp"
#include "http/request_body.hpp"
#include "http/socket_io.hpp"
#include "util/ascii.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>

namespace harlume::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t headerLimit = 1 << 20;

// How long the rest of a body is read and dropped after a reply that came before it was read (an
// early error reply): the client is then still sending, and closing at once would make the kernel
// answer its next bytes with a reset that destroys the reply. The bounds are nginx's lingering
// close: 30 s in all, 5 s without a byte. A client that sends for longer is cut off.
constexpr auto lingerTotal = std::chrono::seconds(30);
constexpr auto lingerIdle = std::chrono::seconds(5);
// After a reply to a request that was read whole, nothing more is expected before the close.
constexpr auto briefLingerTotal = std::chrono::seconds(2);
constexpr auto briefLingerIdle = std::chrono::milliseconds(100);

enum class Pending { nothing, bytes };

// Ends the connection without destroying the reply: stop sending, then read and drop what the
// client still sends until it closes, for as long as the bounds allow.
void lingeringClose(tcp::socket& socket, SocketReader& reader, Pending pending)
{
    ::shutdown(socket.native_handle(), SHUT_WR);
    if (pending == Pending::bytes)
        reader.limit(lingerTotal, lingerIdle);
    else
        reader.limit(briefLingerTotal, briefLingerIdle);
    std::array<char, 16384> scratch{};
    for (;;) {
        boost::system::error_code ec;
        reader.readSome(scratch.data(), scratch.size(), ec);
        if (ec)
            break;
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
    (void)sendAll(fd, reply); // the connection ends either way
}

std::string remoteAddress(const tcp::socket& socket)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return {};
    return joinHostPort(peer.address().to_string(), peer.port());
}

// Splits the request target into raw path and raw query; an absolute-form target loses its
// scheme and authority. Empty when the target cannot name a resource.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size()
            && ascii::equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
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

// Leaves the reader unlimited when the scope ends, however it ends.
class Unlimit {
public:
    explicit Unlimit(SocketReader& reader)
        : reader_(reader)
    {
    }
    Unlimit(const Unlimit&) = delete;
    Unlimit& operator=(const Unlimit&) = delete;
    Unlimit(Unlimit&&) = delete;
    Unlimit& operator=(Unlimit&&) = delete;
    ~Unlimit() { reader_.unlimited(); }

private:
    SocketReader& reader_;
};

// Reads a request head into `parser`. The parser's own limit counts only the bytes it has not yet
// taken, and it takes a head line by line as lines arrive; narrowing the limit by what it took
// bounds the head as a whole. Reads fail with `timed_out` when no byte comes within idleTimeout,
// or the head is not whole within headTimeout of its first byte; the reader is left unlimited.
void readHead(
    SocketReader& reader, beast::flat_buffer& buffer, RequestParser& parser, boost::system::error_code& ec)
{
    const Unlimit unlimit(reader);
    bool started = buffer.size() > 0; // pipelined bytes are the next head's start
    if (started)
        reader.limit(headTimeout, headTimeout);
    else
        reader.limit(idleTimeout, idleTimeout);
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
        const std::size_t n = reader.read_some(buffer.prepare(std::size_t{64} * 1024), ec);
        buffer.commit(n);
        if (n > 0 && !started) {
            started = true;
            reader.limit(headTimeout, headTimeout);
        }
        if (ec == asio::error::eof) {
            ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
            return;
        }
        if (ec)
            return;
    }
}

void logUncaught(const std::string& remote, const std::exception_ptr& error)
{
    logLine("[harlume] request from " + remote + " failed: " + describeException(error));
}

// Answers a head that could not be read, and says whether the client may still be sending.
Pending answerBadHead(int fd, const boost::system::error_code& ec)
{
    // A head that ended or failed on the socket gets no reply: nobody is there to read it.
    if (ec.category() != bhttp::make_error_code(bhttp::error::header_limit).category()
        || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return Pending::nothing;
    writeBadRequest(
        fd, ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
    return Pending::bytes;
}

// The request as handlers see it, without its target and body; views point into `head`.
Request requestFrom(const RequestParser::value_type& head, const std::string& remote)
{
    Request request;
    request.method = std::string_view(head.method_string().data(), head.method_string().size());
    request.remoteAddr = remote;
    for (const auto& field : head)
        request.headers.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
            std::string_view(field.value().data(), field.value().size()));
    return request;
}

// Sets the request's path and query from its target; false when the target names no resource.
bool takeTarget(Request& request, std::string_view target)
{
    const auto parts = splitTarget(target);
    if (!parts)
        return false;
    std::optional<std::string> path = percent::decode(parts->first);
    if (!path)
        return false;
    request.rawPath = parts->first;
    request.rawQuery = parts->second;
    request.path = std::move(*path);
    return true;
}

enum class Handled { ok, threw };

// Whatever a handler throws ends this request alone, never the process.
Handled route(const Router& router, const Request& request, Reply& reply, const std::string& remote)
{
    try {
        router.serve(request, reply);
    } catch (...) {
        logUncaught(remote, std::current_exception());
        if (!reply.sent()) {
            reply.closeAfter();
            errorReply(reply, "internal server error", 500);
        }
        return Handled::threw;
    }
    return Handled::ok;
}

// After the reply: how the connection ends, or nullopt when it can serve the next request.
std::optional<Pending> endAfter(const Reply& reply, RequestBody& body, bool keepAlive, Handled handled)
{
    if (reply.broken())
        return Pending::nothing;
    if (handled == Handled::threw)
        return body.finished() ? Pending::nothing : Pending::bytes;
    // A body the handler left unread, often under an early error reply, is read to its end so
    // that the client sees the reply and the connection can serve the next request.
    if (!body.finished() && !body.discardRest(lingerTotal, lingerIdle))
        return body.stillExpectsContinue() ? Pending::bytes : Pending::nothing;
    if (!keepAlive || reply.closing())
        return Pending::nothing;
    return std::nullopt;
}

// Serves one request whose head `parser` holds: routes it, finishes the reply, and settles its
// body. Returns how the connection ends, or nullopt when it can serve the next request.
std::optional<Pending> serveRequest(SocketReader& reader, int fd, beast::flat_buffer& buffer,
    RequestParser& parser, const Router& router, const std::string& remote)
{
    const auto& head = parser.get();
    // A transfer coding that does not end in "chunked" leaves the body's length unknown; taken
    // as no body, its bytes would be read as the next request.
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
        writeBadRequest(fd, "400 Bad Request");
        return Pending::bytes;
    }
    Request request = requestFrom(head, remote);
    RequestBody body(reader, fd, buffer, parser);
    request.body = &body;

    SocketSink sink(fd);
    Reply reply(sink, request.method == "HEAD" ? Method::head : Method::other);
    const bool keepAlive = parser.keep_alive();
    if (!keepAlive)
        reply.closeAfter();
    reply.allowChunks(head.version() >= 11);

    const std::string_view target(head.target().data(), head.target().size());
    Handled handled = Handled::ok;
    if (request.method == "OPTIONS" && target == "*") {
        reply.send({});
    } else if (takeTarget(request, target)) {
        handled = route(router, request, reply, remote);
    } else {
        writeBadRequest(fd, "400 Bad Request");
        return Pending::bytes;
    }
    if (!reply.sent())
        reply.send({});
    return endAfter(reply, body, keepAlive, handled);
}

// Serves requests until the connection has to end; returns whether the client may still be sending.
Pending serveRequests(
    tcp::socket& socket, SocketReader& reader, const Router& router, const std::string& remote)
{
    const int fd = socket.native_handle();
    beast::flat_buffer buffer;
    buffer.reserve(std::size_t{64} * 1024); // chunked bodies are read in pieces of the free capacity

    for (;;) {
        RequestParser parser;
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        readHead(reader, buffer, parser, ec);
        if (ec)
            return answerBadHead(fd, ec);
        if (const std::optional<Pending> end = serveRequest(reader, fd, buffer, parser, router, remote))
            return *end;
    }
}

} // namespace

void serveConnection(tcp::socket socket, const Router& router)
{
    const int fd = socket.native_handle();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    watchPeer(fd);
    SocketReader reader(fd);
    Pending pending = Pending::nothing;
    std::string remote;
    try {
        remote = remoteAddress(socket);
        pending = serveRequests(socket, reader, router, remote);
    } catch (...) {
        // Out of memory or a failed system call in the loop itself: this connection ends, serving
        // goes on. A reply that was under way stays cut short.
        logUncaught(remote, std::current_exception());
        pending = Pending::bytes;
    }
    try {
        lingeringClose(socket, reader, pending);
    } catch (...) {
        socket.close(ignored);
    }
}

} // namespace harlume::http
