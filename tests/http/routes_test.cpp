// The connection handling of the HTTP layer on the real program: HEAD and keep-alive on the wire,
// skipped bodies, 100-continue, malformed requests, vanished clients, stray posts. The route
// table's own cases run in-process, in tests/handlers.
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace harlume::test {
namespace {

// One program for the whole suite. Its PATH is an empty folder, so that a POST to /lanfile/pick
// finds no folder dialog to open (a real one would wait for somebody at the desktop).
class RoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        emptyBin_ = new TempDir();
        server_ = new ServerProcess({}, {{"PATH", emptyBin_->str()}});
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete emptyBin_;
        emptyBin_ = nullptr;
    }
    static int port() { return server_->port(); }
    static TempDir* emptyBin_;
    static ServerProcess* server_;
};
TempDir* RoutesTest::emptyBin_ = nullptr;
ServerProcess* RoutesTest::server_ = nullptr;

std::string sourceFile(std::string_view relative)
{
    return readFile(std::filesystem::path(HARLUME_SOURCE_DIR) / relative);
}

TEST_F(RoutesTest, HeadSendsHeadersOnly)
{
    Connection c(port());
    c.send("HEAD /vue.global.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /theme.css HTTP/1.1\r\nHost: "
           "127.0.0.1\r\n\r\n");
    const auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "157924");
    // The next reply on the same connection starts right after the head: no body was sent.
    const auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(next->body, sourceFile("web/theme.css"));
}

TEST_F(RoutesTest, KeepAliveServesManyRequestsOnOneConnection)
{
    Connection c(port());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(
            c.send("POST /lanfile/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
        const auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 404);
    }
}

// A body sent with any request, "OPTIONS *" included, is read as a body, never as the next request.
TEST_F(RoutesTest, BodiesOfRequestsThatIgnoreThemAreSkipped)
{
    for (const char* first :
        {"OPTIONS * HTTP/1.1", "GET /theme.css HTTP/1.1", "POST /lanfile/nothing HTTP/1.1"}) {
        Connection c(port());
        ASSERT_TRUE(c.send(std::string(first) + "\r\nHost: 127.0.0.1\r\nContent-Length: 29\r\n\r\n"
            + "GET /vue.global.js HTTP/1.1\r\n" + "GET /theme.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto r = c.read();
        ASSERT_TRUE(r) << first;
        EXPECT_LT(r->status, 500) << first;
        const auto next = c.read();
        ASSERT_TRUE(next) << first;
        EXPECT_EQ(next->status, 200) << first;
        EXPECT_EQ(next->body, sourceFile("web/theme.css")) << first;
    }
}

TEST_F(RoutesTest, ExpectContinueIsAnswered)
{
    Connection c(port());
    c.send(
        "POST /theme.css HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The handler ignores the body; the client gets the reply without sending it, and the
    // connection ends since the body was never asked for.
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.peerClosed(std::chrono::seconds(5)));
}

TEST_F(RoutesTest, MalformedRequestsGetAnErrorAndServingGoesOn)
{
    const std::string bad[] = {
        "NOT A REQUEST\r\n\r\n",
        "GET /\x01 HTTP/1.1\r\n\r\n",
        "GET noslash HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    };
    for (const auto& bytes : bad) {
        Connection c(port());
        c.send(bytes);
        const std::string reply = c.readAll(std::chrono::seconds(5));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 4")) << bytes << " -> " << reply;
        EXPECT_NE(reply.find("\r\nDate: "), std::string::npos) << bytes;
    }
    Connection big(port());
    big.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(big.readAll(std::chrono::seconds(5)).starts_with("HTTP/1.1 431"));
    EXPECT_EQ(request(port(), "GET", "/").status, 200);
}

TEST_F(RoutesTest, ClientsThatVanishAreNotLogged)
{
    const std::string before = server_->stderrText(std::chrono::milliseconds(200));
    for (int i = 0; i < 5; ++i) {
        Connection c(port());
        c.send("GET /vue.global.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        c.close();
    }
    EXPECT_EQ(request(port(), "GET", "/").status, 200);
    EXPECT_EQ(server_->stderrText(std::chrono::milliseconds(200)), before);
}

// A POST with a bare JSON body and no query reaches each endpoint's own handler (not the
// catch-all's page), which refuses or serves it without a server error.
TEST_F(RoutesTest, EveryEndpointAnswersAStrayPostWithoutServerErrorAndServesOn)
{
    for (const char* path : {"/lanfile/info", "/lanfile/qr", "/lanfile/pick", "/lanfile/list",
             "/lanfile/download", "/lanfile/upload", "/lanfile/poll", "/lanfile/send", "/lanfile/receive"}) {
        const Response r = request(port(), "POST", path, "{}");
        EXPECT_LT(r.status, 500) << path;
        EXPECT_NE(r.body, "404 page not found\n") << path << " is not routed";
    }
    EXPECT_EQ(request(port(), "GET", "/").status, 200);
}

} // namespace
} // namespace harlume::test
