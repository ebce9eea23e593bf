/*
 * Checks routing without a network connection: requests are built by hand, served by a Router, and
 * judged by which handler ran and by the reply bytes caught in a string sink. The shared helper
 * builds a fresh router with the same routes on each call, so one request leaves nothing behind
 * for the next. Tests that need other routes, a guard or stamped headers set up their own router.
 */
#include "http/router.hpp"

#include "http/query.hpp"
#include "support/string_sink.hpp"
#include "util/percent.hpp"

#include <gtest/gtest.h>

namespace harlume::http {
namespace {

TEST(RequestPath, CleanForm)
{
    // A trailing slash survives when the input ends in one, but a final ".." leaves none:
    // "/a/b/.." gives "/a". Climbing above the root stops at "/", and an empty path becomes "/"
    // too.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/"},
        {"//lanfile", "/lanfile"},
        {"/lanfile/", "/lanfile/"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/..", "/"},
        {"/a//b//", "/a/b/"},
        {"", "/"},
        {"/a/b/..", "/a"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(cleanRequestPath(in), out) << in;
}

// What one served request left behind: the raw reply, and a note from the handler that ran. An
// empty hit means that no handler was called.
struct Routed {
    std::string bytes;
    std::string hit;
};

Routed route(std::string_view method, std::string_view rawPath, std::string_view rawQuery = {})
{
    Router router;
    std::string hit;
    // The catch-all adds the decoded path to its note, so a test can see both that no other route
    // matched and what the handler received.
    router.handle("/", [&](const Request& r, Reply& reply) {
        hit = "fallback " + r.path;
        reply.send("f");
    });
    router.handle("/lanfile", [&](const Request&, Reply& reply) {
        hit = "lanfile";
        reply.send("l");
    });
    router.handle("/lanfile/list", [&](const Request&, Reply& reply) {
        hit = "list";
        reply.send("x");
    });
    router.handlePrefix("/lanfile/uploads/", [&](const Request& request, Reply& reply) {
        hit = "one upload " + request.path;
        reply.send("u");
    });
    // The last argument limits the route to these methods. The routes above give no list and take
    // any method, as the DELETE check on "/lanfile" shows.
    router.handle("/lanfile/uploads",
        [&](const Request&, Reply& reply) {
            hit = "uploads";
            reply.send("c");
        },
        {"OPTIONS", "POST"});
    test::StringSink sink;
    Reply reply(sink, method == "HEAD" ? Method::head : Method::other);
    Request request;
    request.method = method;
    request.rawPath = rawPath;
    request.rawQuery = rawQuery;
    // The result is dereferenced here, so rawPath must hold well-formed escapes. Both spellings go
    // into the request, because "%2F" and "/" can no longer be told apart once decoded.
    request.path = *percent::decode(rawPath);
    router.serve(request, reply);
    return {sink.bytes, hit};
}

TEST(Router, ExactCaseSensitivePathsAndCatchAll)
{
    EXPECT_EQ(route("GET", "/lanfile").hit, "lanfile");
    EXPECT_EQ(route("DELETE", "/lanfile").hit, "lanfile");
    // "%66" is an escaped "f", so a route also matches when plain letters arrive escaped.
    EXPECT_EQ(route("GET", "/lan%66ile").hit, "lanfile");
    EXPECT_EQ(route("GET", "/LANFILE").hit, "fallback /LANFILE");
    EXPECT_EQ(route("GET", "/lanfile/").hit, "fallback /lanfile/");
    // Decoded, this equals a registered route, yet the escaped slash does not count as a
    // separator, so the catch-all answers.
    EXPECT_EQ(route("GET", "/lanfile%2Flist").hit, "fallback /lanfile/list");
    EXPECT_EQ(route("GET", "/lanfile/list").hit, "list");
}

TEST(Router, PrefixRouteTakesEverythingBelowIt)
{
    EXPECT_EQ(route("PATCH", "/lanfile/uploads/abc").hit, "one upload /lanfile/uploads/abc");
    EXPECT_EQ(route("HEAD", "/lanfile/uploads/a%20b").hit, "one upload /lanfile/uploads/a b");
    // Nothing follows the prefix here, and the prefix route still takes it rather than the exact
    // route without the slash.
    EXPECT_EQ(route("GET", "/lanfile/uploads/").hit, "one upload /lanfile/uploads/");
    EXPECT_EQ(route("GET", "/lanfile/uploads/a/b").hit, "one upload /lanfile/uploads/a/b");
    EXPECT_EQ(route("GET", "/lanfile/uploads/a%2Fb").hit, "fallback /lanfile/uploads/a/b");
    // The registered prefix ends in a slash, so a longer name that merely starts the same stays
    // outside it.
    EXPECT_EQ(route("GET", "/lanfile/uploadsx").hit, "fallback /lanfile/uploadsx");
}

TEST(Router, ARouteWithMethodsAnswersAnyOtherWith405AndWhatItAllows)
{
    EXPECT_EQ(route("POST", "/lanfile/uploads").hit, "uploads");
    EXPECT_EQ(route("OPTIONS", "/lanfile/uploads").hit, "uploads");
    // Lower-case "post" is refused as well: method names are compared with case.
    for (const std::string_view method : {"GET", "HEAD", "PATCH", "post"}) {
        const Routed refused = route(method, "/lanfile/uploads");
        // The catch-all must not pick up the refused request either, or hit would start with
        // "fallback".
        EXPECT_EQ(refused.hit, "") << method;
        EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << refused.bytes;
        EXPECT_NE(refused.bytes.find("\r\nAllow: OPTIONS, POST\r\n"), std::string::npos) << refused.bytes;
    }
    EXPECT_NE(route("GET", "/lanfile/uploads").bytes.find("\r\n\r\nmethod not allowed\n"), std::string::npos);
}

TEST(Router, StampsEveryReplyAtAndBelowAPath)
{
    Router router;
    router.handle("/", [](const Request&, Reply& reply) { reply.send("f"); });
    router.stampBelow("/up", "X-Stamp", "1");
    // The guard accepts just this host, so the request for another host below is refused before a
    // handler can answer.
    router.setGuard(RequestGuard({"127.0.0.1"}));
    const auto stamped = [&](std::string_view path, std::string_view host) {
        test::StringSink sink;
        Reply reply(sink, Method::other);
        Request request;
        request.method = "GET";
        request.rawPath = path;
        request.path = std::string(path);
        const std::string hostHeader(host);
        request.headers = {{"Host", hostHeader}};
        router.serve(request, reply);
        // Read from the reply after serving, so the header counts whether a handler or a refusal
        // produced the answer.
        return reply.header("X-Stamp") == "1";
    };
    EXPECT_TRUE(stamped("/up", "127.0.0.1"));
    EXPECT_TRUE(stamped("/up/a/b", "127.0.0.1"));
    EXPECT_TRUE(stamped("/up/x", "elsewhere.example")) << "a refusal carries it too";
    // "/upx" shares the first characters of "/up" but is a sibling, not a path below it.
    EXPECT_FALSE(stamped("/upx", "127.0.0.1"));
    EXPECT_FALSE(stamped("/", "127.0.0.1"));
}

TEST(Router, RedirectsToCleanPathKeepingQuery)
{
    const Routed r = route("GET", "//lanfile/./list", "path=a%20b");
    // The redirect is sent in place of calling a handler, even though the cleaned path has a
    // route.
    EXPECT_EQ(r.hit, "");
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
    EXPECT_NE(r.bytes.find("Location: /lanfile/list?path=a%20b\r\n"), std::string::npos);
    // The space must stay escaped in the Location header; building it from the decoded path would
    // put a bare space there.
    const Routed escaped = route("GET", "/a//b%20c");
    EXPECT_NE(escaped.bytes.find("Location: /a/b%20c\r\n"), std::string::npos);
}

} // namespace
} // namespace harlume::http
