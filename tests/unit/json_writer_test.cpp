/*
 * Follows JSON from a single string to a sent reply: the first test compares escaped strings, the
 * second compares a nested document that a Writer built from chained calls, and the last wraps
 * such a document in an HTTP reply. The first two compare whole texts. The last searches the raw
 * bytes that the sink collected for headers and body.
 */
#include "util/json_writer.hpp"

#include "http/reply.hpp"
#include "http/reply_forms.hpp"
#include "support/string_sink.hpp"

#include <gtest/gtest.h>

namespace harlume::json {
namespace {

std::string encoded(std::string_view s)
{
    std::string out;
    appendString(out, s);
    return out;
}

TEST(JsonString, EscapesAsRepliesRequire)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The control-byte row gives its length, 3, because a string_view made from a bare literal
    // stops at the first NUL and would be empty here.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\x7f", "\"\x7f\""},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"中文 é", "\"中文 é\""},
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"}, // truncated sequence
        {"\xe4\xb8", R"("\ufffd\ufffd")"}, // one \ufffd per bad byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}, // a surrogate is not UTF-8
        {"\xc0\xaf", R"("\ufffd\ufffd")"}, // overlong "/"
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}, // a real U+FFFD stays as it is
        {"/", R"("/")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoded(c.in), c.out) << "input: " << c.in;
}

TEST(JsonWriter, KeepsKeyOrderAndIsCompact)
{
    Writer w;
    w.beginObject();
    w.key("z").value(true);
    w.key("a").beginArray().value(int64_t{1}).value(-2).null().endArray();
    w.key("m").beginArray().endArray();
    w.key("o").beginObject().key("k").value("v").endObject();
    w.key("n").null();
    w.endObject();
    EXPECT_EQ(w.str(), R"({"z":true,"a":[1,-2,null],"m":[],"o":{"k":"v"},"n":null})");
}

TEST(JsonReply, SendsDocumentWithOneLineFeed)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::other);
    Writer w;
    w.beginObject().key("a").value("<").endObject();
    writeJSON(reply, w);
    EXPECT_NE(sink.bytes.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(sink.bytes.find("Content-Length: 15\r\n"), std::string::npos);
    EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\n{\"a\":\"\\u003c\"}\n"));
}

} // namespace
} // namespace harlume::json
