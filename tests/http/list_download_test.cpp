// Browsing the shared folder on the real program: what must be seen on the wire (pipelined
// replies, a large file sent from the kernel) and a share remembered in the root file. The
// handlers' tables of cases run in-process, in tests/handlers.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;

// The share is a folder inside the temporary folder, so that '..' names a real folder.
class ShareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeSampleShare(dir_);
        share_ = dir_.path() / "share";
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", share_.string()});
    }

    void put(std::string_view relative, std::string_view content) const
    {
        dir_.write("share/" + std::string(relative), content);
    }
    int port() const { return server_->port(); }
    Response list(std::string_view query) const
    {
        return request(port(), "GET", "/lanfile/list" + std::string(query));
    }
    Response download(std::string_view query, std::string_view method = "GET") const
    {
        return request(port(), method, "/lanfile/download" + std::string(query));
    }

    TempDir dir_;
    fs::path share_;
    std::unique_ptr<ServerProcess> server_;
};

// A share remembered in the root file as a relative path is confined against the working
// directory, but client paths are made against the share as stored: all of them are "".
TEST(RelativeShareTest, ListsWithoutClientPathsAndStillServesFiles)
{
    TempDir dir;
    dir.write("share/Docs/inner.txt", "in");
    dir.write("share/a.txt", "a");
    const std::string relative = fs::relative(dir.path() / "share", fs::current_path()).string();
    ASSERT_TRUE(!relative.empty() && relative.front() != '/') << relative;
    dir.write("home/.harlume/lanfile-root.txt", relative);
    ServerProcess server({}, {{"HOME", (dir.path() / "home").string()}});
    const auto get = [&](const std::string& target) { return request(server.port(), "GET", target); };

    const auto only = [](const std::string& entry) { return "[" + entry + "]"; };
    EXPECT_EQ(get("/lanfile/list?path=").body,
        listReply(Listed::shareRoot, "", only(folderEntry("Docs", "")), only(fileEntry("a.txt", "", 1)), ""));
    EXPECT_EQ(get("/lanfile/list?path=Docs").body,
        listReply(Listed::subfolder, "Docs", "null", only(fileEntry("inner.txt", "", 2)), ""));
    EXPECT_EQ(get("/lanfile/download?path=Docs/inner.txt").body, "in");
    expectError(get("/lanfile/list?path=.."), 403, "forbidden");
}

TEST_F(ShareTest, EmptyFileDownloadsEmpty)
{
    put("empty.bin", "");
    Connection c(port());
    c.send("GET /lanfile/download?path=empty.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
           "GET /lanfile/download?path=B.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto empty = c.read();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->header("Content-Length"), "0");
    EXPECT_EQ(empty->body, "");
    // Nothing stray follows the empty reply on the connection.
    const auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "bb");
}

TEST_F(ShareTest, HeadSendsHeadersOnly)
{
    Connection c(port());
    c.send("HEAD /lanfile/download?path=C.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
           "GET /lanfile/download?path=B.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "3");
    EXPECT_EQ(head->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(head->header("Content-Disposition"), "attachment; filename=\"C.txt\"; filename*=UTF-8''C.txt");
    const auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "bb");
}

TEST_F(ShareTest, LargeFileArrivesWhole)
{
    std::string content(64u << 20, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(content.data() + i, &v, 8);
    }
    put("big.bin", content);
    Connection c(port());
    c.send("GET /lanfile/download?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto r = c.read(false, std::chrono::seconds(120));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(content.size()));
    ASSERT_EQ(r->body.size(), content.size());
    EXPECT_TRUE(r->body == content);
}

} // namespace
} // namespace harlume::test
