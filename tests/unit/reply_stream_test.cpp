// Bodies of unknown length: chunk framing for HTTP/1.1, plain bytes up to the
// close for HTTP/1.0, headers alone for HEAD, and a stream never ended counted as broken so the connection
// closes.
#include "http/reply.hpp"

#include "support/string_sink.hpp"

#include <gtest/gtest.h>

namespace harlume::http {
namespace {

std::string bodyOf(const std::string& bytes)
{
    return bytes.substr(bytes.find("\r\n\r\n") + 4);
}

std::string headOf(const std::string& bytes)
{
    return bytes.substr(0, bytes.find("\r\n\r\n") + 4);
}

TEST(ReplyStream, FramesAndEnds)
{
    const struct {
        std::string what;
        Method method;
        bool chunks;
        std::string head; // a line the head must hold
        std::string body;
    } cases[] = {
        {"chunks", Method::other, true, "Transfer-Encoding: chunked\r\n",
            "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"},
        {"up to the close", Method::other, false, "Connection: close\r\n", "abcdefgh"},
        {"a HEAD request", Method::head, true, "Transfer-Encoding: chunked\r\n", ""},
    };
    for (const auto& c : cases) {
        test::StringSink sink;
        Reply reply(sink, c.method);
        reply.allowChunks(c.chunks);
        reply.setHeader("Content-Length", "12");
        const bool going = reply.beginStream();
        EXPECT_EQ(going, c.method != Method::head) << c.what;
        if (going) {
            EXPECT_TRUE(reply.streamPiece("abc")) << c.what;
            EXPECT_TRUE(reply.streamPiece("")) << c.what; // would end a chunked body: not sent
            EXPECT_TRUE(reply.streamPiece("defgh")) << c.what;
            EXPECT_TRUE(reply.broken()) << c.what; // not ended yet
            EXPECT_TRUE(reply.endStream()) << c.what;
        }
        EXPECT_FALSE(reply.broken()) << c.what;
        EXPECT_TRUE(reply.sent()) << c.what;
        EXPECT_EQ(headOf(sink.bytes).find("Content-Length"), std::string::npos) << c.what;
        EXPECT_NE(headOf(sink.bytes).find(c.head), std::string::npos) << c.what << "\n" << sink.bytes;
        EXPECT_EQ(bodyOf(sink.bytes), c.body) << c.what;
    }
}

TEST(ReplyStream, AStreamLeftOpenOrRefusedIsBroken)
{
    test::StringSink open;
    Reply unended(open, Method::other);
    ASSERT_TRUE(unended.beginStream());
    ASSERT_TRUE(unended.streamPiece("abc"));
    EXPECT_TRUE(unended.broken());
    EXPECT_EQ(bodyOf(open.bytes), "3\r\nabc"); // no last chunk: the client sees the cut

    class Refusing final : public ReplySink {
    public:
        bool write(std::string_view head, std::string_view) override { return !head.starts_with("3"); }
        std::int64_t writeFile(std::string_view, int, std::int64_t, std::error_code&) override { return 0; }
    } refusing;
    Reply refused(refusing, Method::other);
    ASSERT_TRUE(refused.beginStream());
    EXPECT_FALSE(refused.streamPiece("abc"));
    EXPECT_FALSE(refused.streamPiece("d"));
    EXPECT_FALSE(refused.endStream());
    EXPECT_TRUE(refused.broken());
}

} // namespace
} // namespace harlume::http
