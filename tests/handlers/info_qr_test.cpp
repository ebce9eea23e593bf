// /lanfile/info and /lanfile/qr in-process: the connection info the page shows, and the QR images
// of its address, with the length limit on the text.
#include "filetransfer/lan_ips.hpp"
#include "filetransfer/qr_png.hpp"
#include "support/handler_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace harlume::test {
namespace {

// The "ips" value the program should send from this machine, found the same way in this process.
std::string expectedIps()
{
    const auto ips = filetransfer::lanIPs();
    if (!ips)
        return "null";
    std::string out = "[";
    for (const std::string& ip : *ips)
        out += (out.size() > 1 ? ",\"" : "\"") + ip + "\"";
    return out + "]";
}

std::string percentEncoded(std::string_view bytes)
{
    std::string out;
    for (const unsigned char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
    }
    return out;
}

void expectDataRefused(const Response& r, std::string_view label)
{
    EXPECT_EQ(r.status, 400) << label;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << label;
    EXPECT_FALSE(r.hasHeader("Cache-Control")) << label;
    EXPECT_EQ(r.body, "missing or overly long data\n") << label;
}

// An image reply for `text`: the same bytes as the encoder makes in this process (it keeps no
// state, so equal texts give equal images).
void expectImageOf(const Response& r, std::string_view text, std::string_view label)
{
    EXPECT_EQ(r.status, 200) << label;
    EXPECT_EQ(r.header("Content-Type"), "image/png") << label;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << label;
    EXPECT_TRUE(r.body.starts_with("\x89PNG\r\n\x1a\n")) << label;
    const auto png = filetransfer::qrCodePng(text);
    ASSERT_TRUE(png);
    EXPECT_TRUE(r.body == *png) << label << ": not the image of a text of " << text.size() << " bytes";
}

TEST(Info, BeforeAnyFolderRootIsEmpty)
{
    const HandlerFixture app(HandlerFixture::Share::none);
    const std::string expected = R"({"ips":)" + expectedIps() + R"(,"port":)"
        + std::to_string(app.boundPort()) + R"(,"root":""})" + "\n";
    // Method and query are not looked at.
    for (const char* method : {"GET", "POST"}) {
        const Response r = app.request(method, "/lanfile/info?root=x&port=1");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << method;
        EXPECT_EQ(r.body, expected) << method;
    }
}

TEST(Info, RootIsTheSharedFolderAsGiven)
{
    // Characters that the JSON reply must escape.
    const HandlerFixture app(HandlerFixture::Share::folder, "share <\"&>");
    const std::string escaped = app.dir().str() + R"(/share \u003c\"\u0026\u003e)";
    const Response r = app.request("GET", "/lanfile/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
        R"({"ips":)" + expectedIps() + R"(,"port":)" + std::to_string(app.boundPort()) + R"(,"root":")"
            + escaped + "\"}\n");
}

class QrTest : public ::testing::Test, protected HandlerFixture {
protected:
    Response qr(std::string_view query, std::string_view method = "GET") const
    {
        return request(method, "/lanfile/qr" + std::string(query));
    }
};

TEST_F(QrTest, TextsUpTo512BytesGiveAnImage)
{
    const std::string url = "http://192.168.1.9:8080";
    expectImageOf(qr("?data=" + url), url, "address");
    expectImageOf(qr("?data=" + url, "POST"), url, "POST");
    expectImageOf(qr("?data=x"), "x", "one byte");
    expectImageOf(qr("?data=" + std::string(512, 'a')), std::string(512, 'a'), "512 bytes");
    // 170 three-byte characters: 510 bytes, though the encoded query is three times as long.
    std::string euros;
    for (int i = 0; i < 170; ++i)
        euros += "\xe2\x82\xac";
    expectImageOf(qr("?data=" + percentEncoded(euros)), euros, "510 bytes of UTF-8");
    expectImageOf(qr("?data=" + percentEncoded(std::string(512, 'A'))), std::string(512, 'A'),
        "512 percent-encoded bytes");
    // Not a URL, and blanks at the ends are kept.
    expectImageOf(qr("?data=+a+b%26c%3D%0A+"), " a b&c=\n ", "plain text");
}

TEST_F(QrTest, MissingEmptyOrLongDataIsRefused)
{
    std::string euros;
    for (int i = 0; i < 200; ++i)
        euros += "\xe2\x82\xac";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no query"},
        {"?", "empty query"},
        {"?text=hello", "other parameter"},
        {"?data", "no value"},
        {"?data=", "empty value"},
        {"?data=&data=hello", "first value empty"},
        {"?data=" + std::string(513, 'a'), "513 bytes"},
        {"?data=" + percentEncoded(std::string(513, 'A')), "513 percent-encoded bytes"},
        {"?data=" + percentEncoded(euros), "200 three-byte characters"},
        {"?data=" + std::string(600, 'a') + "&data=short", "first value long"},
    };
    for (const auto& [query, label] : cases)
        expectDataRefused(qr(query), label);
}

TEST_F(QrTest, TheFirstOfTwoValuesIsEncoded)
{
    const Response both = qr("?data=first&data=second");
    expectImageOf(both, "first", "two values");
    EXPECT_EQ(both.body, qr("?data=first").body);
    EXPECT_NE(both.body, qr("?data=second").body);
    expectImageOf(qr("?x=1&data=one&y=2&data=two"), "one", "among other parameters");
}

} // namespace
} // namespace harlume::test
