// /lanfile/uploads on the real program: what survives a broken link, a newer request on another
// connection and a full disk. The protocol's tables of cases run in-process, in tests/handlers.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/resumable_requests.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResumableTest : public ::testing::Test {
protected:
    void start()
    {
        server_.reset(); // the one before goes first: it may still hold the share
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", share_.str()});
    }
    void SetUp() override { start(); }
    // Starts the program again with a file-size limit of `bytes`, which it inherits: its writes
    // past that fail as on a full disk.
    void startWithDiskOf(rlim_t bytes)
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        start();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    int port() const { return server_->port(); }

    // Creates an upload and returns its Location.
    std::string create(std::int64_t length, const std::vector<std::pair<std::string, std::string>>& meta)
    {
        return createdLocation(
            request(port(), "POST", "/lanfile/uploads", {}, creationHeaders(length, meta)));
    }
    Response patch(const std::string& location, std::int64_t offset, std::string_view bytes,
        const std::string& type = chunkType)
    {
        return request(port(), "PATCH", location, bytes, patchHeaders(offset, type));
    }
    Response head(const std::string& location) { return request(port(), "HEAD", location, {}, {protocol}); }

    TempDir share_;
    std::unique_ptr<ServerProcess> server_;
};

// Every way a chunk's body can come, each on a connection that then serves another request: bytes
// left unread, or read twice, would show in the stored file or in that next request.
TEST_F(ResumableTest, EachFramingOfAChunkStoresItsBytesAndLeavesTheConnectionInStep)
{
    const std::string content = pattern(3 * MiB / 2, 11);
    const auto chunked = [](std::string_view body) {
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += 600 * 1024) {
            const std::string_view piece = body.substr(at, 600 * 1024);
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size;
            out += piece;
            out += "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    const struct {
        const char* what;
        std::string framing; // header lines after the protocol's, each ending in CRLF
        std::string body;
        bool bodyWithHead; // in the same write as the head
        int status;
    } cases[] = {
        {"Content-Length", "Content-Length: " + std::to_string(content.size()) + "\r\n", content, false, 204},
        {"Content-Length, body with the head", "Content-Length: " + std::to_string(content.size()) + "\r\n",
            content, true, 204},
        {"Expect: 100-continue",
            "Expect: 100-continue\r\nContent-Length: " + std::to_string(content.size()) + "\r\n", content,
            false, 204},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked(content), false, 204},
        // The upload takes its bytes and is whole; the one byte too many is refused.
        {"chunked, one byte too many", "Transfer-Encoding: chunked\r\n", chunked(content + "x"), false, 413},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("framing-") + std::to_string(&c - cases) + ".bin";
        const std::string location = create(static_cast<std::int64_t>(content.size()), {{"filename", name}});
        Connection conn(port());
        const std::string head = rawPatchHead(location, c.framing);
        if (c.bodyWithHead) {
            ASSERT_TRUE(conn.send(head + c.body)) << c.what;
        } else {
            ASSERT_TRUE(conn.send(head)) << c.what;
            ASSERT_TRUE(conn.send(c.body)) << c.what;
        }
        const std::optional<Response> r = conn.read();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << "\n" << r->head << r->body;
        EXPECT_TRUE(readFile(share_.path() / name) == content) << c.what;
        ASSERT_TRUE(conn.send(requestHead("GET", "/lanfile/info"))) << c.what;
        const std::optional<Response> next = conn.read();
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->status, 200) << c.what << "\n" << next->head;
    }
}

TEST_F(ResumableTest, ABodyThatBreaksOffKeepsEveryByteThatArrived)
{
    const std::string content = pattern(4 * MiB, 7);
    const std::string location = create(static_cast<std::int64_t>(content.size()), {{"filename", "cut.bin"}});
    {
        Connection c(port());
        ASSERT_TRUE(c.send(rawPatchHead(location, content.size())));
        ASSERT_TRUE(c.send(std::string_view(content).substr(0, 3 * MiB)));
        const std::string data = hiddenData(share_.path(), location);
        ASSERT_TRUE(waitFor([&] { return fs::file_size(data) == 3 * MiB; }));
    } // the connection drops here
    std::string offset;
    ASSERT_TRUE(waitFor([&] {
        return (offset = head(location).header("Upload-Offset")) == std::to_string(3 * MiB);
    })) << offset;
    ASSERT_EQ(patch(location, 3 * MiB, std::string_view(content).substr(3 * MiB)).status, 204);
    EXPECT_TRUE(readFile(share_.path() / "cut.bin") == content);
}

TEST_F(ResumableTest, ANewerPatchTakesOverFromOneThatHangs)
{
    const std::string content = pattern(2 * MiB, 9);
    const std::string location
        = create(static_cast<std::int64_t>(content.size()), {{"filename", "hang.bin"}});
    Connection stale(port());
    ASSERT_TRUE(stale.send(rawPatchHead(location, content.size())));
    ASSERT_TRUE(stale.send(std::string_view(content).substr(0, MiB)));
    const std::string data = hiddenData(share_.path(), location);
    ASSERT_TRUE(waitFor([&] { return fs::file_size(data) == MiB; }));

    // The phone is back on a new connection while the old one still looks alive. The program waits
    // 10 s for a holder that does not let go; the stale one is cut at once, so the newer request is
    // answered well within that, however busy the machine.
    const auto start = std::chrono::steady_clock::now();
    const Response r = patch(location, MiB, std::string_view(content).substr(MiB));
    EXPECT_EQ(r.status, 204) << r.head << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stale request held the upload";
    EXPECT_TRUE(readFile(share_.path() / "hang.bin") == content);
    const auto old = stale.read(false, 5s);
    EXPECT_TRUE(!old || old->status == 409);
}

TEST_F(ResumableTest, ADiskThatFillsKeepsTheBytesSoFar)
{
    ASSERT_NO_FATAL_FAILURE(startWithDiskOf(MiB));

    const std::string content = pattern(2 * MiB, 3);
    const std::string location
        = create(static_cast<std::int64_t>(content.size()), {{"filename", "full.bin"}});
    expectError(patch(location, 0, content), 507, "insufficient storage");
    EXPECT_EQ(head(location).header("Upload-Offset"), std::to_string(MiB));
    EXPECT_TRUE(readFile(hiddenData(share_.path(), location)) == content.substr(0, MiB));
    EXPECT_EQ(server_->waitExit(0ms), std::nullopt) << "the server must outlive the failed write";
}

TEST_F(ResumableTest, AClientStillSendingWhenTheDiskFillsGetsTheAnswer)
{
    ASSERT_NO_FATAL_FAILURE(startWithDiskOf(MiB));

    const std::string content = pattern(2 * MiB, 4);
    const std::string location
        = create(static_cast<std::int64_t>(content.size()), {{"filename", "full.bin"}});
    Connection c(port());
    ASSERT_TRUE(c.send(rawPatchHead(location, content.size())));
    ASSERT_TRUE(c.send(std::string_view(content).substr(0, MiB)));
    // The rest comes slowly, as over Wi-Fi, while the program has found the disk full: it reads it
    // to its end, so that the answer is not lost to a reset.
    const std::string data = hiddenData(share_.path(), location);
    ASSERT_TRUE(waitFor([&] { return fs::file_size(data) == MiB; }));
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = MiB; at < content.size(); at += piece) {
        ASSERT_TRUE(c.send(std::string_view(content).substr(at, piece))) << "cut off at " << at;
        std::this_thread::sleep_for(200ms);
    }
    const std::optional<Response> r = c.read();
    ASSERT_TRUE(r) << "no answer";
    expectError(*r, 507, "insufficient storage");
    EXPECT_EQ(head(location).header("Upload-Offset"), std::to_string(MiB));
}

} // namespace
} // namespace harlume::test
