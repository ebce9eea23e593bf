// The connection loop in this process, over loopback: what a handler throws ends its own request
// with a 500 and one log line, never the process; and every accepted socket probes its peer.
#include "http/server.hpp"

#include "http/reply_forms.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace harlume::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection at a time on a loopback port and serves it on a thread of its own, as
// the server does; the thread is joined when the connection has ended.
class LoopbackServer {
public:
    explicit LoopbackServer(const http::Router& router)
        : router_(router)
    {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
    }
    ~LoopbackServer() { join(); }

    int port() const { return acceptor_.local_endpoint().port(); }

    // Accepts the connection that `client` opened and starts serving it; its socket's descriptor.
    int serveNext()
    {
        join();
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        const int fd = socket.native_handle();
        thread_ = std::thread(
            [this, s = std::move(socket)]() mutable { http::serveConnection(std::move(s), router_); });
        return fd;
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    const http::Router& router_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

http::Router throwingRouter()
{
    http::Router router;
    router.handle("/bad-alloc", [](const http::Request&, http::Reply&) { throw std::bad_alloc(); });
    router.handle("/system-error", [](const http::Request&, http::Reply&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    });
    router.handle("/not-an-exception", [](const http::Request&, http::Reply&) { throw 42; });
    router.handle("/after-reply", [](const http::Request&, http::Reply& reply) {
        reply.send("sent\n");
        throw std::runtime_error("after the reply");
    });
    router.handle("/half-read", [](const http::Request& request, http::Reply&) {
        char buf[10];
        std::error_code ec;
        request.body->read(buf, ec);
        throw std::length_error("in the middle of the body");
    });
    router.handle("/", [](const http::Request&, http::Reply& reply) { reply.send("fine\n"); });
    return router;
}

TEST(ConnectionFailure, ThrowingHandlerGets500AndOneLogLineAndServingGoesOn)
{
    const http::Router router = throwingRouter();
    LoopbackServer server(router);
    struct Case {
        std::string request;
        std::string logged; // what the log line names
        int status;
        std::string body;
    };
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const Case cases[] = {
        {"GET /bad-alloc" + host + "\r\n", "std::bad_alloc", 500, "internal server error\n"},
        {"GET /system-error" + host + "\r\n", "thread", 500, "internal server error\n"},
        {"GET /not-an-exception" + host + "\r\n", "an exception of unknown type", 500,
            "internal server error\n"},
        // Something was sent already: it stays as it was, and the connection ends.
        {"GET /after-reply" + host + "\r\n", "after the reply", 200, "sent\n"},
        // The client is still sending its body: the reply reaches it all the same.
        {"POST /half-read" + host + "Content-Length: 4000000\r\n\r\n" + std::string(4000000, 'b'),
            "in the middle of the body", 500, "internal server error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        Connection client(server.port());
        server.serveNext();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(client.send(c.request));
        const auto r = client.read(false, 20s);
        EXPECT_TRUE(client.peerClosed(20s)) << "the connection stayed open";
        client.close();
        server.join();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.status == 500) {
            EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(r->header("Connection"), "close");
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }

    // The same server goes on serving.
    Connection client(server.port());
    server.serveNext();
    ASSERT_TRUE(client.send("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine\n");
}

// How each request's head decides the fate of its connection: the target the handler sees, a
// body of unknown length refused, and the connection kept for the next request or ended.
TEST(ConnectionFraming, TheHeadDecidesTheTargetAndWhetherTheConnectionGoesOn)
{
    http::Router router;
    router.handle("/echo", [](const http::Request& request, http::Reply& reply) {
        reply.send(request.path + " " + std::string(request.rawQuery));
    });
    LoopbackServer server(router);
    enum class Then { servesNext, closes };
    struct Case {
        std::string request;
        int status;
        std::string body;
        Then then;
    };
    const std::string host = "Host: 127.0.0.1\r\n";
    const Case cases[] = {
        {"GET /echo?a=%41 HTTP/1.1\r\n" + host + "\r\n", 200, "/echo a=%41", Then::servesNext},
        {"GET /ech%6F HTTP/1.1\r\n" + host + "\r\n", 200, "/echo ", Then::servesNext},
        {"GET HTTP://127.0.0.1:80/echo?q HTTP/1.1\r\n" + host + "\r\n", 200, "/echo q", Then::servesNext},
        {"GET /echo HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200, "/echo ", Then::closes},
        {"GET /echo HTTP/1.0\r\n" + host + "\r\n", 200, "/echo ", Then::closes},
        {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
            "/echo ", Then::servesNext},
        // Without "chunked" last, the body's end cannot be found: its bytes would be the next request.
        {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\n\r\n", 400,
            "400 Bad Request", Then::closes},
        {"GET echo HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request", Then::closes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        Connection client(server.port());
        server.serveNext();
        ASSERT_TRUE(client.send(c.request));
        const auto r = client.read(false, 20s);
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.then == Then::closes) {
            EXPECT_TRUE(client.peerClosed(20s)) << "the connection stayed open";
        } else {
            ASSERT_TRUE(client.send("GET /echo?next HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
            const auto next = client.read(false, 20s);
            ASSERT_TRUE(next) << "the next request got no reply";
            EXPECT_EQ(next->body, "/echo next");
        }
        client.close();
        server.join();
    }
}

int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0)
        return -1;
    return value;
}

// A phone that leaves the network never closes its connections: the kernel has to find out, by
// keep-alive probes that start after 15 s of silence and repeat every 15 s, and give up on the
// peer in well under two minutes.
TEST(ConnectionPeer, AcceptedSocketsProbeTheirPeer)
{
    const http::Router router = throwingRouter();
    LoopbackServer server(router);
    Connection client(server.port());
    const int fd = server.serveNext();
    // Once a request has been answered, the socket has all its settings.
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(client.read());
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_EQ(idle, 15);
    EXPECT_EQ(interval, 15);
    EXPECT_GT(probes, 0);
    EXPECT_LT(idle + probes * interval, 120) << "a vanished peer holds its thread that many seconds";
}

} // namespace
} // namespace harlume::test
