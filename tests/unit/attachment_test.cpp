#include "filetransfer/attachment.hpp"

#include "support/string_sink.hpp"
#include "http/reply_forms.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace harlume::filetransfer {
namespace {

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
    reply.setHeader("Content-Type", "text/plain");
    EXPECT_TRUE(serveAttachment(reply, "a b.txt", 0));
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
    EXPECT_EQ(reply.header("Content-Length"), "0");
}

TEST(Attachment, RefusesNegativeSizes)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::other);
    EXPECT_FALSE(serveAttachment(reply, "n", -5));
    EXPECT_EQ(reply.header("Content-Length"), "");
    EXPECT_EQ(reply.header("Content-Disposition"), "");
}

TEST(Reply, HeaderValuesNeverCarryLineBreaks)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::other);
    serveAttachment(reply, "evil\r\nSet-Cookie: x=1", 1);
    reply.send("x");
    EXPECT_EQ(sink.bytes.find("\r\nSet-Cookie"), std::string::npos);
    EXPECT_NE(sink.bytes.find("filename=\"evil  Set-Cookie: x=1\""), std::string::npos);
}

TEST(Reply, ErrorReplyDropsLengthKeepsOtherHeaders)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::other);
    reply.setHeader("Content-Length", "999");
    reply.setHeader("X-Kept", "yes");
    errorReply(reply, "forbidden", 403);
    EXPECT_TRUE(sink.bytes.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_NE(sink.bytes.find("X-Kept: yes\r\n"), std::string::npos);
    EXPECT_NE(sink.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(sink.bytes.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(sink.bytes.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(sink.bytes.find("999"), std::string::npos);
    EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\nforbidden\n"));
}

TEST(Reply, HeadGetsHeadersWithoutBody)
{
    test::StringSink sink;
    http::Reply reply(sink, http::Method::head);
    reply.send("hello");
    EXPECT_NE(sink.bytes.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\n"));
}

TEST(Reply, EveryReplyCarriesOneDate)
{
    const std::regex date(R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT\r\n)");
    for (const auto method : {http::Method::other, http::Method::head}) {
        test::StringSink sink;
        http::Reply reply(sink, method);
        errorReply(reply, "gone", 404);
        EXPECT_TRUE(std::regex_search(sink.bytes, date)) << sink.bytes;
        EXPECT_EQ(sink.bytes.find("Date:"), sink.bytes.rfind("Date:"));
    }
    test::StringSink file;
    http::Reply download(file, http::Method::other);
    serveAttachment(download, "a", 0);
    std::error_code ec;
    download.sendFile(-1, 0, ec);
    EXPECT_TRUE(std::regex_search(file.bytes, date)) << file.bytes;
}

} // namespace
} // namespace harlume::filetransfer
