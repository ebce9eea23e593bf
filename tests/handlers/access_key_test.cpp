// The access key in-process: every route with the key off and on, the trade of the key for the
// cookie, the refusal of an address that guesses, and what the computer's own page gets to show
// the key.
#include "support/handler_fixture.hpp"

#include "filetransfer/access.hpp"
#include "filetransfer/qr_png.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace harlume::test {
namespace {

using namespace std::chrono_literals;

// The blanks matter to the tests below: the key has to arrive whole in a request body and in a
// bearer header, and taking them out has to make it a different key.
const std::string givenKey = "correct horse battery";

// googletest builds a new object for each test, so every test starts from this constructor and
// sets the key it needs itself with `useKey`.
class AccessKeyTest : public ::testing::Test, protected HandlerFixture {
protected:
    // PATH belongs to the whole process, so its old value is copied first; the pointer from
    // `getenv` may not outlive the `setenv` that follows.
    AccessKeyTest()
    {
        // The folder dialog must answer at once: no zenity to find.
        if (const char* path = std::getenv("PATH"))
            savedPath_ = path;
        ::setenv("PATH", dir().mkdir("empty-path").c_str(), 1);
        // The file that the download row of `everyRoute` asks for; without it that row could not
        // expect 200.
        dir().write("share/a.txt", "hello");
    }
    ~AccessKeyTest() override
    {
        // A PATH that was unset is unset again rather than left as an empty string, which is a
        // different state for later tests in the process.
        if (savedPath_)
            ::setenv("PATH", savedPath_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // The cookie's name carries the port, which the fixture reports as 8080.
    static constexpr std::string_view cookieName = "harlume_access_8080";
    // Reads the token of the key in force at the time of the call, so it needs a `useKey` before
    // it, and a string kept across a change of key goes stale.
    std::string cookie() const
    {
        return "Cookie: " + std::string(cookieName) + "=" + keyGate()->key().token();
    }

    // `headers` beside the Host line, from `remote`.
    Response call(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
        std::string_view remote = "127.0.0.1:50000", std::string_view body = {}) const
    {
        return serveFrom(
            remote, {std::string(method), std::string(target), std::string(body), std::move(headers), {}});
    }
    Response trade(std::string_view key, std::string_view remote = "127.0.0.1:50000") const
    {
        // The key travels as the bare request body, with no JSON or form around it.
        return call("POST", "/lanfile/key", {}, remote, key);
    }

private:
    // Empty when PATH was not set at all.
    std::optional<std::string> savedPath_;
};

struct Route {
    std::string method, target, body;
    std::vector<std::string> headers;
    int status; // with the key off, as every route answers without one
    bool open; // served without the key
};

// Each row is sent once with the key off and again for every credential, so its status has to hold
// on repetition. Making "Album" again still gives 200, for instance, because a taken name is
// numbered. The row for /index.html shows that an unknown path, too, answers 401 rather than 404
// to a caller without the key.
std::vector<Route> everyRoute()
{
    const std::string form = multipartBody({filePart("up.txt", "data")});
    const std::string formHeader = "Content-Type: " + formType;
    return {
        {"GET", "/", {}, {}, 200, true},
        {"GET", "/lanfile", {}, {}, 200, true},
        {"GET", "/theme.css", {}, {}, 200, true},
        {"POST", "/vue.global.js", {}, {}, 200, true},
        {"GET", "/index.html", {}, {}, 404, false},
        {"GET", "/lanfile/info", {}, {}, 200, false},
        {"GET", "/lanfile/qr?data=x", {}, {}, 200, false},
        {"GET", "/lanfile/pick", {}, {}, 200, false},
        {"GET", "/lanfile/list?path=", {}, {}, 200, false},
        {"GET", "/lanfile/download?path=a.txt", {}, {}, 200, false},
        {"POST", "/lanfile/upload?path=", form, {formHeader}, 200, false},
        {"POST", "/lanfile/poll", R"({"id":"c1","name":"A"})", {}, 200, false},
        {"POST", "/lanfile/send?to=c2", form, {formHeader}, 200, false},
        {"GET", "/lanfile/receive?tid=xfer-1.bin", {}, {}, 404, false},
        {"OPTIONS", "/lanfile/uploads", {}, {}, 204, false},
        {"HEAD", "/lanfile/uploads/nothing", {}, {"Tus-Resumable: 1.0.0"}, 404, false},
        {"POST", "/lanfile/folders", R"({"name":"Album"})", {"Content-Type: application/json"}, 200, false},
        {"GET", "/lanfile/archive?path=", {}, {}, 200, false},
    };
}

TEST_F(AccessKeyTest, EveryRouteWithTheKeyOffAndOn)
{
    const std::vector<Route> routes = everyRoute();
    for (const Route& r : routes) {
        const Response off = call(r.method, r.target, r.headers, "127.0.0.1:50000", r.body);
        EXPECT_EQ(off.status, r.status) << r.target << " with the key off";
        EXPECT_FALSE(off.hasHeader("WWW-Authenticate")) << r.target;
        EXPECT_FALSE(off.hasHeader("Set-Cookie")) << r.target;
    }
    // Nothing answers the trade while the key is off: it is an unknown path like any other.
    EXPECT_EQ(request("POST", "/lanfile/key", givenKey).status, 404);

    useKey(http::AccessKey(givenKey, http::KeyOrigin::given));
    // `refusal` is compared where a request is not served, so the rows that open can leave it
    // null. Anything wrong with the cookie reads as "key required"; a wrong bearer key reads as
    // "wrong key". The key's own text is no valid cookie: that takes the token.
    const struct {
        const char* name;
        std::string header; // "" for none
        bool opens;
        const char* refusal;
    } columns[] = {
        {"no cookie", "", false,
            R"({"error":"key required","ok":false})"
            "\n"},
        {"a wrong cookie", "Cookie: harlume_access_8080=" + std::string(64, '0'), false,
            R"({"error":"key required","ok":false})"
            "\n"},
        {"the key as the cookie", "Cookie: harlume_access_8080=" + givenKey, false,
            R"({"error":"key required","ok":false})"
            "\n"},
        {"the right token named for another port", "Cookie: harlume_access_8081=" + keyGate()->key().token(),
            false,
            R"({"error":"key required","ok":false})"
            "\n"},
        {"the right cookie", cookie(), true, nullptr},
        {"the right cookie among others",
            "Cookie: a=b; harlume_access_8080=" + keyGate()->key().token() + "; c=d", true, nullptr},
        {"a bearer key", "Authorization: Bearer " + givenKey, true, nullptr},
        {"a wrong bearer key", "Authorization: Bearer " + givenKey + "!", false,
            R"({"error":"wrong key","ok":false})"
            "\n"},
    };
    // The 14 guarded routes each meet one wrong bearer key. From a single address that would pass
    // the limit of ten, and later rows would get 429 in place of 401.
    int peer = 0;
    for (const Route& r : routes) {
        // Each route from an address of its own, so that its wrong keys stay below the limit.
        const std::string remote = "192.168.5." + std::to_string(++peer) + ":40000";
        for (const auto& c : columns) {
            // A copy, so that the route keeps its own Content-Type or Tus-Resumable line and
            // credentials do not pile up from one column to the next.
            std::vector<std::string> headers = r.headers;
            if (!c.header.empty())
                headers.push_back(c.header);
            const Response on = call(r.method, r.target, headers, remote, r.body);
            const bool served = r.open || c.opens;
            // A served request must give the route's own status, even an error: the HEAD row gives
            // 404 with the right cookie and 401 without it.
            EXPECT_EQ(on.status, served ? r.status : 401) << r.target << " with " << c.name;
            // A reply to HEAD carries no body, so its status is all there is to compare.
            if (!served && r.method != "HEAD") {
                EXPECT_EQ(on.body, c.refusal) << r.target << " with " << c.name;
                EXPECT_EQ(on.header("Content-Type"), "application/json");
            }
        }
    }
}

TEST_F(AccessKeyTest, TheTradeSetsACookieThatIsNotTheKey)
{
    useKey(http::AccessKey(givenKey, http::KeyOrigin::given));
    // The wrong key begins with the whole right key, so a comparison that stopped at the shorter
    // length would let it pass.
    const Response wrong = trade("correct horse battery staple");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body,
        R"({"error":"wrong key","ok":false})"
        "\n");
    EXPECT_FALSE(wrong.hasHeader("Set-Cookie"));
    // An empty body is a malformed request, not a wrong guess, hence 400 and not 401.
    EXPECT_EQ(trade("").status, 400);
    // The query is never looked at: a key there opens nothing.
    EXPECT_EQ(call("POST", "/lanfile/key?key=correct%20horse%20battery").status, 400);

    // White space around the key is dropped, as a pasted key may bring a blank or a newline along.
    const Response right = trade(" " + givenKey + "\n");
    ASSERT_EQ(right.status, 200);
    EXPECT_EQ(right.body, "{\"ok\":true}\n");
    const std::string set = right.header("Set-Cookie");
    const std::string token = keyGate()->key().token();
    // Max-Age is 30 days: 30 * 86400 = 2592000 seconds.
    EXPECT_EQ(set, "harlume_access_8080=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(set.find("horse"), std::string::npos);
    // Sends back what a browser would: the name=value pair before the first ";", without the
    // attributes.
    EXPECT_EQ(request("GET", "/lanfile/list", {}, {"Cookie: " + set.substr(0, set.find(';'))}).status, 200);

    // A new key: the old cookie opens nothing.
    useKey(http::AccessKey("another key of enough length", http::KeyOrigin::given));
    // `token` is a copy taken under the old key, so it can still be presented after the change.
    EXPECT_EQ(request("GET", "/lanfile/list", {}, {"Cookie: harlume_access_8080=" + token}).status, 401);
}

TEST_F(AccessKeyTest, AMadeKeyIsTakenWithoutDashesAndInAnyCase)
{
    const Result<http::AccessKey> made = http::AccessKey::make();
    ASSERT_TRUE(made.ok());
    useKey(*made);
    // The made key with its dashes dropped and its ASCII capitals lowered; a text like "AB-C1"
    // would become "abc1".
    std::string loose;
    for (const char c : made->text())
        if (c != '-')
            loose += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_EQ(trade(loose).status, 200);
    EXPECT_EQ(trade(made->text()).status, 200);
    EXPECT_EQ(request("GET", "/lanfile/list", {}, {"Authorization: Bearer " + loose}).status, 200);

    // A given key is the owner's text exactly.
    useKey(http::AccessKey(givenKey, http::KeyOrigin::given));
    // The same loosening applied to a given key, first the case and then the separators, has to
    // fail.
    EXPECT_EQ(trade("CORRECT HORSE BATTERY").status, 401);
    EXPECT_EQ(trade("correcthorsebattery").status, 401);
}

TEST_F(AccessKeyTest, TenWrongKeysRefuseTheAddressForAMinute)
{
    useKey(http::AccessKey(givenKey, http::KeyOrigin::given));
    // The guesses come from port 1234 and the first refused request from port 999: the count
    // belongs to the address, whatever the port.
    const std::string guesser = "192.168.1.66:1234";
    // Trades and bearer keys count alike; a wrong cookie is not a guess and does not count.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(call("GET", "/lanfile/list", {"Cookie: harlume_access_8080=stale"}, guesser).status, 401);
    // Five trades and five bearer keys make ten. The tenth is itself still answered 401; the
    // refusal starts with the request after it.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(trade("guess " + std::to_string(i), guesser).status, 401) << i;
    for (int i = 0; i < 5; ++i) {
        const Response r
            = call("GET", "/lanfile/list", {"Authorization: Bearer guess" + std::to_string(i)}, guesser);
        ASSERT_EQ(r.status, 401) << i;
    }

    // Refused for every route but the page, the right key included; other addresses go on.
    const Response refused = call("GET", "/lanfile/list", {cookie()}, "192.168.1.66:999");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body,
        R"({"error":"too many wrong keys","ok":false})"
        "\n");
    // The full minute, as the clock has not been advanced since the tenth wrong key.
    EXPECT_EQ(refused.header("Retry-After"), "60");
    EXPECT_EQ(trade(givenKey, guesser).status, 429);
    EXPECT_EQ(call("GET", "/", {}, guesser).status, 200);
    EXPECT_EQ(call("GET", "/lanfile/list", {cookie()}, "192.168.1.67:1234").status, 200);

    // The refusal holds at 59 seconds and is over at exactly 60. The requests refused in between,
    // one of them a trade, have not lengthened it.
    advance(59s);
    EXPECT_EQ(call("GET", "/lanfile/list", {cookie()}, guesser).status, 429);
    advance(1s);
    EXPECT_EQ(call("GET", "/lanfile/list", {cookie()}, guesser).status, 200);

    // Wrong keys spread wider than a minute never add up to ten.
    for (int i = 0; i < 30; ++i) {
        // At one guess every 7 seconds, a minute holds those at 0, 7, and so on to 56: nine, one
        // below the limit. The tenth comes at 63, when the first no longer counts.
        ASSERT_EQ(trade("slow guess", guesser).status, 401) << i;
        advance(7s);
    }
    EXPECT_EQ(trade(givenKey, guesser).status, 200);
}

TEST_F(AccessKeyTest, DevicesWithoutTheKeyNeitherShowNorReceive)
{
    useKey(http::AccessKey(givenKey, http::KeyOrigin::given));
    const std::string body = R"({"id":"stranger","name":"S"})";
    // This refused poll must leave no trace: the list of clients in the next reply holds "mine"
    // and no "stranger".
    EXPECT_EQ(call("POST", "/lanfile/poll", {}, "192.168.1.80:1", body).status, 401);
    const Response mine
        = call("POST", "/lanfile/poll", {cookie()}, "127.0.0.1:50000", R"({"id":"mine","name":"M"})");
    ASSERT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body,
        R"({"clients":[{"id":"mine","name":"M"}],"inbox":[],"you":"mine"})"
        "\n");
    const std::string form = multipartBody({filePart("x.txt", "x")});
    // The recipient is known by now, so the 401 comes from the missing key and not from an unknown
    // device.
    EXPECT_EQ(
        call("POST", "/lanfile/send?to=mine", {"Content-Type: " + formType}, "192.168.1.80:1", form).status,
        401);
}

TEST_F(AccessKeyTest, OnlyThisComputersOwnPageGetsTheKeyToShow)
{
    // The info reply reports the port really bound, while the cookie's name uses the fixture's
    // 8080.
    const std::string port = std::to_string(boundPort());
    const Response off = request("GET", "/lanfile/info");
    EXPECT_EQ(off.body.find("\"key\""), std::string::npos) << off.body;

    useKey(http::AccessKey("key/with spaces&more", http::KeyOrigin::given));
    const std::string withKey = ",\"key\":\"key/with spaces\\u0026more\",\"port\":" + port;
    // Searched for as a part of the body, since the reply also lists addresses that differ between
    // machines.
    EXPECT_NE(call("GET", "/lanfile/info", {cookie()}).body.find(withKey), std::string::npos);
    EXPECT_NE(call("GET", "/lanfile/info", {cookie()}, "[::1]:5").body.find(withKey), std::string::npos);
    for (const char* remote : {"192.168.1.9:5", "[fe80::1]:5", "10.0.0.127:5"}) {
        const Response r = call("GET", "/lanfile/info", {cookie()}, remote);
        EXPECT_EQ(r.status, 200) << remote;
        EXPECT_EQ(r.body.find("\"key\""), std::string::npos) << remote << ": " << r.body;
    }

    // The address chips' codes: the server puts the key in the fragment for the loopback page.
    const std::string chip = "http://192.168.1.9:8080/";
    const std::string target
        = "/lanfile/qr?data=" + std::string("http%3A%2F%2F192.168.1.9%3A8080%2F") + "&withKey=1";
    // Both images are made here by the same encoder, so whole bodies can be compared without
    // decoding a picture.
    const std::optional<std::string> plainCode = filetransfer::qrCodePng(chip);
    const std::optional<std::string> keyedCode
        = filetransfer::qrCodePng(chip + "#key=key%2Fwith%20spaces%26more");
    ASSERT_TRUE(plainCode && keyedCode);
    EXPECT_EQ(call("GET", target, {cookie()}).body, *keyedCode);
    // The caller has the very address that the code shows, yet it is not loopback, so `withKey=1`
    // changes nothing for it.
    EXPECT_EQ(call("GET", target, {cookie()}, "192.168.1.9:5").body, *plainCode);
    // Even the loopback page gets the plain code unless it asks for the key.
    EXPECT_EQ(
        call("GET", "/lanfile/qr?data=http%3A%2F%2F192.168.1.9%3A8080%2F", {cookie()}).body, *plainCode);
    // With the key off again there is nothing to add, and `withKey=1` gives the plain code.
    useKey(std::nullopt);
    EXPECT_EQ(request("GET", target).body, *plainCode);
}

} // namespace
} // namespace harlume::test
