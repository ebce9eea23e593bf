// Decoding of the presence poll's body: what a browser, or anything else on the network, may send
// as the first JSON value of a poll, whole or as it trickles in.
#include "filetransfer/poll_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harlume::filetransfer {
namespace {

struct Case {
    std::string body;
    std::string id;
    std::string name;
};

const std::string fffd = "\xef\xbf\xbd";

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        // Nothing usable at all.
        {"", "", ""},
        {" \t\r\n ", "", ""},
        {"hello", "", ""},
        {"id=c1&name=Pixel", "", ""},
        {R"({"id":"c1")", "", ""},
        {R"({"id":"c1",})", "", ""},
        {R"({"id":"c1" "name":"n"})", "", ""},
        {R"({'id':'c1'})", "", ""},
        {R"({id:"c1"})", "", ""},
        {"{\"id\":\"c\t1\"}", "", ""}, // raw control character in a string
        {"\xef\xbb\xbf{\"id\":\"c1\"}", "", ""}, // byte order mark
        {"\f{\"id\":\"c1\"}", "", ""},
        // A value that is not an object.
        {R"(["c1","Pixel"])", "", ""},
        {"[]", "", ""},
        {"null", "", ""},
        {"42", "", ""},
        {R"("c1")", "", ""},
        {"true", "", ""},
        // A member that is not a string leaves only its own field empty.
        {R"({"id":5,"name":"Pixel"})", "", "Pixel"},
        {R"({"id":-0.5e+3,"name":"Pixel"})", "", "Pixel"},
        {R"({"id":"c1","name":null})", "c1", ""},
        {R"({"id":["c1"],"name":{"x":"y"}})", "", ""},
        {R"({"id":true,"name":"Pixel"})", "", "Pixel"},
        // Member names: exact, then any letter case; nothing looser.
        {R"({"ID":"c1","NAME":"Pixel"})", "c1", "Pixel"},
        {R"({"Id":"c1","Name":"Pixel"})", "c1", "Pixel"},
        {R"({"iD":"c1","nAmE":"Pixel"})", "c1", "Pixel"},
        {R"({"\u0069d":"c1","n\u0061me":"Pixel"})", "c1", "Pixel"},
        {R"({"id ":"c1","ident":"c2","names":"x","i d":"c3"})", "", ""},
        // Of a member given twice the last counts, whatever its letter case.
        {R"({"id":"a","id":"b"})", "b", ""},
        {R"({"id":"a","ID":"b"})", "b", ""},
        {R"({"ID":"b","id":"a","name":"x","Name":"y"})", "a", "y"},
        // Other members, however nested, are skipped.
        {R"({"x":{"y":[1,2.5e300,{"z":null}],"w":"}"},"id":"c1","n":123456789012345678901234567890})", "c1",
            ""},
        // Only the first value is read; what follows it does not matter.
        {R"({"id":"c1","name":"Pixel"}garbage)", "c1", "Pixel"},
        {R"({"id":"c1"}})", "c1", ""},
        {R"({"id":"c1"} {"id":"c2"})", "c1", ""},
        {R"({"id":"c1"} 5)", "c1", ""},
        {R"({"id":"c1"} "\u)", "c1", ""},
        {"{\"id\":\"c1\"}\n", "c1", ""},
        // Leading white space is not a value.
        {" \t\r\n{\"id\":\"c1\"}", "c1", ""},
        {R"({ "id" : "c1" , "name" : "Pixel" })", "c1", "Pixel"},
        // Escapes decode; blanks are kept for the caller to trim.
        {R"({"id":"\u00e9\ud83d\ude00","name":" a\"\\\/b "})", "\u00e9\U0001F600", " a\"\\/b "},
        {R"({"id":"a\u0000b"})", std::string("a\0b", 3), ""},
        {R"({"id":"\uD83D\uDE00"})", "\U0001F600", ""},
        // An escaped surrogate without its partner is valid JSON and decodes to U+FFFD.
        {R"({"id":"a\ud800b","name":"\udfff"})", "a" + fffd + "b", fffd},
        {R"({"id":"\ud800\u0041","name":"\ud800"})", fffd + "A", fffd},
        {R"({"id":"\udc00\ud83d\ude00","name":"\ud83d\ud83d\ude00"})", fffd + "\U0001F600",
            fffd + "\U0001F600"},
        {R"({"id":"\ud800\\ud800","name":"\"\ud800\""})", fffd + "\\ud800", "\"" + fffd + "\""},
        {R"({"i\ud800d":"x","id":"c1"})", "c1", ""},
        {R"({"id":"\\ud800","name":"x\\"})", "\\ud800", "x\\"},
        {R"({"id":"\ud800\uzzzz"})", "", ""},
        {R"({"id":"\ud800)", "", ""},
        // Each invalid UTF-8 byte in a string becomes U+FFFD; valid characters stay.
        {"{\"id\":\"a\xff\x62\",\"name\":\"\xc3\"}", "a" + fffd + "b", fffd},
        {"{\"id\":\"\xc0\xaf\"}", fffd + fffd, ""},
        {"{\"id\":\"\xed\xa0\x80\"}", fffd + fffd + fffd, ""},
        {"{\"id\":\"\xe2\x82\"}", fffd + fffd, ""},
        {"{\"id\":\"\xf4\x90\x80\x80\"}", fffd + fffd + fffd + fffd, ""},
        {"{\"id\":\"\xf0\x9f\x98\x80\xe2\x82\xac\"}", "\U0001F600\u20ac", ""},
    };
    return all;
}

// Feeds `body` in pieces of `size` bytes, going on after the decoder says it has enough when
// `ignoreStop` is set (the decoder must then ignore the rest).
PollRequest decodeInPieces(const std::string& body, std::size_t size, bool ignoreStop)
{
    PollBodyDecoder decoder;
    for (std::size_t at = 0; at < body.size(); at += size)
        if (!decoder.feed(std::string_view(body).substr(at, size)) && !ignoreStop)
            break;
    return decoder.finish();
}

TEST(PollRequestTest, DecodesTheTableWhole)
{
    for (const Case& c : cases()) {
        const PollRequest r = decodePollBody(c.body);
        EXPECT_EQ(r.id, c.id) << c.body;
        EXPECT_EQ(r.name, c.name) << c.body;
    }
}

TEST(PollRequestTest, PiecesOfEverySizeDecodeAlike)
{
    for (const Case& c : cases()) {
        for (std::size_t size = 1; size <= c.body.size(); ++size) {
            for (const bool ignoreStop : {false, true}) {
                const PollRequest r = decodeInPieces(c.body, size, ignoreStop);
                EXPECT_EQ(r.id, c.id) << c.body << " in pieces of " << size;
                EXPECT_EQ(r.name, c.name) << c.body << " in pieces of " << size;
            }
        }
        // Empty pieces in between change nothing.
        PollBodyDecoder decoder;
        for (const char ch : c.body) {
            decoder.feed({});
            decoder.feed(std::string_view(&ch, 1));
        }
        EXPECT_EQ(decoder.finish().id, c.id) << c.body;
    }
}

// A body of exactly `total` bytes: `lead` blanks, then {"id":"c1","name":"xxx…"}, then `tail`.
struct Padded {
    std::string body;
    std::string name;
};
Padded padded(std::size_t total, std::size_t lead = 0, const std::string& tail = {})
{
    const std::string head = std::string(lead, ' ') + R"({"id":"c1","name":")";
    const std::string end = "\"}" + tail;
    std::string name(total - head.size() - end.size(), 'x');
    return {head + name + end, name};
}

TEST(PollRequestTest, OnlyTheFirst64KiBCount)
{
    const Padded atLimit = padded(pollBodyLimit);
    const Padded bodies[] = {
        atLimit,
        {atLimit.body + "trailing bytes past the limit", atLimit.name},
        {padded(pollBodyLimit + 1).body, ""},
        {padded(pollBodyLimit + 5000).body, ""},
        // Leading white space counts against the limit.
        padded(pollBodyLimit, 1000),
        {padded(pollBodyLimit + 1, 1000).body, ""},
        {std::string(pollBodyLimit - 3, ' ') + R"({"id":"c1"})", ""},
    };
    for (const Padded& c : bodies) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{16384},
                 pollBodyLimit - 1, pollBodyLimit, pollBodyLimit + 1}) {
            const PollRequest r = decodeInPieces(c.body, size, true);
            const std::string where
                = std::to_string(c.body.size()) + " bytes in pieces of " + std::to_string(size);
            EXPECT_EQ(r.id, c.name.empty() ? "" : "c1") << where;
            EXPECT_EQ(r.name, c.name) << where;
        }
        EXPECT_EQ(decodePollBody(c.body).name, c.name) << c.body.size() << " bytes whole";
    }
}

TEST(PollRequestTest, StopsAskingForInputOnceItHasEnough)
{
    {
        PollBodyDecoder d;
        EXPECT_TRUE(d.feed("  \n"));
        EXPECT_TRUE(d.feed(R"({"id":"c1",)"));
        EXPECT_FALSE(d.feed(R"("name":"n"} and more)"));
        EXPECT_FALSE(d.feed(R"({"id":"c2"})"));
        const PollRequest r = d.finish();
        EXPECT_EQ(r.id, "c1");
        EXPECT_EQ(r.name, "n");
    }
    {
        PollBodyDecoder d;
        EXPECT_FALSE(d.feed("not json"));
        EXPECT_EQ(d.finish().id, "");
    }
    {
        // The poll handler relies on this to stop reading a body that never ends.
        PollBodyDecoder d;
        EXPECT_TRUE(d.feed(R"({"id":"c1","name":")"));
        bool wants = true;
        for (int i = 0; i < 100 && wants; ++i)
            wants = d.feed(std::string(1000, 'x'));
        EXPECT_FALSE(wants);
        EXPECT_EQ(d.finish().id, "");
    }
}

} // namespace
} // namespace harlume::filetransfer
