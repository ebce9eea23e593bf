// The route table in-process: the page and its files, the catch-all, clean paths, and the guard
// against foreign hosts and origins.
#include "support/handler_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace harlume::test {
namespace {

class RoutesTest : public ::testing::Test, protected HandlerFixture { };

std::string sourceFile(std::string_view relative)
{
    return readFile(std::filesystem::path(HARLUME_SOURCE_DIR) / relative);
}

TEST_F(RoutesTest, PageAtRootAndLanfile)
{
    const std::string page = readFile(HARLUME_JOINED_PAGE);
    // The query plays no part in finding the route, so "/?x=1" gives the same page as "/".
    for (const char* path : {"/", "/lanfile", "/?x=1"}) {
        const Response r = request("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.body, page);
    }
}

TEST_F(RoutesTest, StaticFilesByteForByteWhateverTheMethod)
{
    const std::string css = sourceFile("web/theme.css");
    const std::string vue = sourceFile("node_modules/vue/dist/vue.global.prod.js");
    // Pins the exact size of the installed file. Another build of the package stops the test here,
    // before the served bytes are compared with it.
    ASSERT_EQ(vue.size(), 157924u);
    // The method is not looked at for these files: even DELETE gets the content and a 200.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        const Response r = request(method, "/theme.css");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(r.body, css);
        // Without these headers a browser has nothing to revalidate with and is given no lifetime
        // for the file.
        EXPECT_FALSE(r.hasHeader("Cache-Control"));
        EXPECT_FALSE(r.hasHeader("ETag"));
        EXPECT_FALSE(r.hasHeader("Last-Modified"));
    }
    // Each of these headers could change the answer on a server that honours them: a compressed
    // body, a 206 with ten bytes, or a 304. Here the whole file must come back plain with a 200.
    const Response js = request(
        "GET", "/vue.global.js", {}, {"Accept-Encoding: gzip", "Range: bytes=0-9", "If-None-Match: *"});
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_FALSE(js.hasHeader("Content-Encoding"));
    EXPECT_EQ(js.body, vue);
}

TEST_F(RoutesTest, UnknownPathsGetThePlainNotFound)
{
    // Paths are matched exactly: a trailing slash, other letter case or an encoded slash makes a
    // different path, and the page is not reachable as index.html.
    for (const char* path : {"/index.html", "/lanfile/", "/LANFILE", "/lanfile%2Finfo", "/theme.css/"}) {
        const Response r = request("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, "404 page not found\n");
    }
}

TEST_F(RoutesTest, UncleanPathsRedirect)
{
    // The doubled slash is collapsed and the query is kept in the new location.
    const Response r = request("GET", "//lanfile?path=a");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/lanfile?path=a");
    // The dots are resolved on the text of the path alone, so no route "/x" is needed.
    EXPECT_EQ(request("GET", "/x/../theme.css").header("Location"), "/theme.css");
}

// Pages elsewhere on the internet reach the program through a browser on the network by a
// rebound DNS name or by a cross-site request; both are refused before any route runs.
TEST_F(RoutesTest, ForeignHostsAndOriginsAreRefused)
{
    // Host and Origin are compared with their port, so the rows need the one this server really
    // has.
    const std::string port = std::to_string(boundPort());
    struct Case {
        std::string host;
        std::string origin;
        int status;
        std::string body;
    };
    // The last row has the right address with port 1, which makes it another origin. The body
    // column matters only for the 403 rows.
    const Case cases[] = {
        {"127.0.0.1:" + port, "", 200, ""},
        {"localhost:" + port, "http://localhost:" + port, 200, ""},
        {"rebound.example:" + port, "", 403, "forbidden host\n"},
        {"127.0.0.1:" + port, "http://evil.example", 403, "forbidden origin\n"},
        {"127.0.0.1:" + port, "http://127.0.0.1:1", 403, "forbidden origin\n"},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/", "/lanfile/poll", "/lanfile/list"}) {
            std::vector<std::string> headers = {"Host: " + c.host};
            // An empty origin in the table means that the header is not sent at all, which is
            // allowed.
            if (!c.origin.empty())
                headers.push_back("Origin: " + c.origin);
            const Response r = request("POST", path, {}, headers);
            EXPECT_EQ(r.status, c.status) << c.host << " " << c.origin << " " << path;
            if (c.status == 403) {
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            }
        }
    }
}

} // namespace
} // namespace harlume::test
