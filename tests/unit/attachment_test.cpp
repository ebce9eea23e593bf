/*
 * Checks how a file's name and size become the headers of a download. The two spellings of the
 * name are tested alone, then serveAttachment fills a reply and its headers are read back.
 */
#include "filetransfer/attachment.hpp"

#include "support/string_sink.hpp"

#include <gtest/gtest.h>

namespace harlume::filetransfer {
namespace {

// The fallback goes between quotes, so it loses quotes and backslashes along with non-ASCII bytes;
// if nothing is left it becomes "download". The extended form works byte by byte, so even the
// invalid UTF-8 byte FF survives as %FF.
TEST(Attachment, FallbackAndExtendedNames)
{
    struct Case {
        std::string_view name;
        std::string_view fallback;
        std::string_view extended;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"中文名", "download", "%E4%B8%AD%E6%96%87%E5%90%8D"},
        {"a \"b\"\\c.txt", "a bc.txt", "a%20%22b%22%5Cc.txt"},
        {"x\xff.bin", "x.bin", "x%FF.bin"},
        {"photo é.jpg", "photo .jpg", "photo%20%C3%A9.jpg"},
        {"-._~$&+:=@", "-._~$&+:=@", "-._~$&+:=@"},
        {"!#^`|/;,?%'()*", "!#^`|/;,?%'()*", "%21%23%5E%60%7C%2F%3B%2C%3F%25%27%28%29%2A"},
        {"tab\there", "tab\there", "tab%09here"},
        {"", "download", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asciiFallback(c.name), c.fallback) << c.name;
        EXPECT_EQ(encodeNameForHeader(c.name), c.extended) << c.name;
    }
}

TEST(Attachment, SetsTheThreeHeadersReplacingEarlierValues)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::other);
    // Set beforehand to show that the old value is replaced.
    reply.setHeader("Content-Type", "text/plain");
    EXPECT_TRUE(serveAttachment(reply, "a b.txt", 0));
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(
        reply.header("Content-Disposition"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
    EXPECT_EQ(reply.header("Content-Length"), "0");
}

TEST(Attachment, RefusesNegativeSizes)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::other);
    // The refusal comes before these headers are touched, so both still read as empty.
    EXPECT_FALSE(serveAttachment(reply, "n", -5));
    EXPECT_EQ(reply.header("Content-Length"), "");
    EXPECT_EQ(reply.header("Content-Disposition"), "");
}

} // namespace
} // namespace harlume::filetransfer
