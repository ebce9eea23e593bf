/*
 * Checks the bytes a Reply writes, captured in a string by a sink that stands in for the
 * connection. Each test sets headers, sends a body, an error or a file, and then searches the
 * captured text. Headers must be set before the send, since that is what writes the head.
 */
#include "http/reply.hpp"

#include "http/reply_forms.hpp"
#include "support/string_sink.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace harlume::http {
namespace {

TEST(Reply, HeaderValuesNeverCarryLineBreaks)
{
    test::StringSink sink;
    Reply reply(sink, Method::other);
    // A file name is the usual way outside text reaches a header.
    reply.setHeader("Content-Disposition", "attachment; filename=\"evil\r\nSet-Cookie: x=1\"");
    // The name is tested as well as the value, since a line feed in either would start a header of
    // its own.
    reply.setHeader("X-Name\nSet-Cookie", "y=2");
    reply.send("x");
    EXPECT_EQ(sink.bytes.find("\r\nSet-Cookie"), std::string::npos);
    EXPECT_EQ(sink.bytes.find("\nSet-Cookie"), std::string::npos);
    // CR and LF become one blank each, hence the two blanks after "evil".
    EXPECT_NE(sink.bytes.find("filename=\"evil  Set-Cookie: x=1\""), std::string::npos);
}

TEST(Reply, ErrorReplyDropsLengthKeepsOtherHeaders)
{
    test::StringSink sink;
    Reply reply(sink, Method::other);
    // This length belongs to a body that is then not sent. The error reply must put its own in
    // place, or the client would wait for 999 bytes.
    reply.setHeader("Content-Length", "999");
    reply.setHeader("X-Kept", "yes");
    errorReply(reply, "forbidden", 403);
    EXPECT_TRUE(sink.bytes.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_NE(sink.bytes.find("X-Kept: yes\r\n"), std::string::npos);
    EXPECT_NE(sink.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(sink.bytes.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    // Nine letters of "forbidden" and the line feed make 10.
    EXPECT_NE(sink.bytes.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(sink.bytes.find("999"), std::string::npos);
    EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\nforbidden\n"));
}

TEST(Reply, HeadGetsHeadersWithoutBody)
{
    test::StringSink sink;
    Reply reply(sink, Method::head);
    reply.send("hello");
    // The length is that of the body a GET would have received, although nothing follows the blank
    // line.
    EXPECT_NE(sink.bytes.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\n"));
}

TEST(Reply, EveryReplyCarriesOneDate)
{
    const std::regex date(
        R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
        R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT\r\n)");
    for (const auto method : {Method::other, Method::head}) {
        test::StringSink sink;
        Reply reply(sink, method);
        errorReply(reply, "gone", 404);
        EXPECT_TRUE(std::regex_search(sink.bytes, date)) << sink.bytes;
        // The first and the last match are at the same place only when the header occurs once.
        EXPECT_EQ(sink.bytes.find("Date:"), sink.bytes.rfind("Date:"));
    }
    test::StringSink file;
    Reply download(file, Method::other);
    download.setHeader("Content-Length", "0");
    std::error_code ec;
    // The file path writes its head separately from send(), so its date is checked too. With a
    // length of 0 there are no bytes to take from the descriptor, and -1 will do.
    download.sendFile(-1, 0, ec);
    EXPECT_TRUE(std::regex_search(file.bytes, date)) << file.bytes;
}

} // namespace
} // namespace harlume::http
