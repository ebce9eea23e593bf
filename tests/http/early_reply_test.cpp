// Error replies that a handler sends before it has read the request body: an upload into a shared
// folder that has vanished, a send without a target. Browsers send the whole body before they
// read anything (WebKit) or go on sending after the reply (Firefox); the reply must reach them
// instead of a reset, for as long as the body keeps coming, but not forever.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request whose body is long runs of one filler piece, sent without keeping the body in memory.
struct BigRequest {
    std::string head;
    std::vector<std::string> framing; // owns the pieces below that are not the filler; never grows
                                      // after they are taken
    std::vector<std::string_view> pieces;
};

const std::string& filler()
{
    static const std::string piece = pattern(MiB, 7);
    return piece;
}

// One file part of `size` bytes (a whole number of MiB) in a form, framed by Content-Length or
// in chunks of 1 MiB.
enum class Framing { length, chunked };
BigRequest formRequest(std::string_view target, std::size_t size, Framing framing)
{
    BigRequest r;
    r.framing.reserve(5); // the pieces point into these strings
    r.framing.push_back("--" + std::string(testBoundary)
        + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n");
    r.framing.push_back("\r\n--" + std::string(testBoundary) + "--\r\n");
    const std::string& open = r.framing[0];
    const std::string& close = r.framing[1];
    const std::size_t length = open.size() + size + close.size();
    if (framing == Framing::length) {
        r.head = requestHead("POST", target, length, formType);
        r.pieces.push_back(open);
        for (std::size_t i = 0; i < size / MiB; ++i)
            r.pieces.push_back(filler());
        r.pieces.push_back(close);
        return r;
    }
    r.head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formType
        + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto chunkHead = [](std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%zx\r\n", n);
        return std::string(text);
    };
    r.framing.push_back(chunkHead(open.size()) + open + "\r\n");
    r.framing.push_back(chunkHead(MiB));
    r.framing.push_back("\r\n" + chunkHead(close.size()) + close + "\r\n0\r\n\r\n");
    r.pieces.push_back(r.framing[2]);
    for (std::size_t i = 0; i < size / MiB; ++i) {
        r.pieces.push_back(r.framing[3]);
        r.pieces.push_back(filler());
        if (i + 1 < size / MiB)
            r.pieces.push_back("\r\n");
    }
    r.pieces.push_back(r.framing[4]);
    return r;
}

// The head of a form upload of one file of `size` bytes, and the start of its body up to the file.
std::string formHead(std::string_view target, std::size_t size)
{
    const BigRequest r = formRequest(target, 0, Framing::length);
    const std::size_t length = r.framing[0].size() + size + r.framing[1].size();
    return requestHead("POST", target, length, formType) + r.framing[0];
}

class EarlyReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share_ = dir_.mkdir("share");
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", share_.string()});
        // The shared folder is taken away, as a USB disk that was pulled out: uploads fail at once.
        fs::remove_all(share_);
    }
    int port() const { return server_->port(); }

    TempDir dir_;
    fs::path share_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(EarlyReplyTest, ClientThatSendsTheWholeBodyFirstGetsTheErrorReply)
{
    struct Case {
        std::string what;
        std::string target;
        std::size_t size;
        Framing framing;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"upload of 8 MiB", "/lanfile/upload", 8 * MiB, Framing::length, 500,
            "cannot write to target directory"},
        {"upload of 256 MiB", "/lanfile/upload", 256 * MiB, Framing::length, 500,
            "cannot write to target directory"},
        {"chunked upload of 8 MiB", "/lanfile/upload", 8 * MiB, Framing::chunked, 500,
            "cannot write to target directory"},
        {"send of 8 MiB without target", "/lanfile/send?from=A", 8 * MiB, Framing::length, 400,
            "missing target device"},
        {"send of 256 MiB without target", "/lanfile/send?from=A", 256 * MiB, Framing::length, 400,
            "missing target device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BigRequest request = formRequest(c.target, c.size, c.framing);
        Connection conn(port());
        const auto deadline = Clock::now() + 60s;
        bool sent = conn.send(request.head, deadline);
        for (std::size_t i = 0; sent && i < request.pieces.size(); ++i)
            sent = conn.send(request.pieces[i], deadline);
        ASSERT_TRUE(sent) << "the body could not be sent whole: the program stopped reading it";
        const auto r = conn.read(false, 20s);
        ASSERT_TRUE(r) << "no reply";
        expectError(*r, c.status, c.message);
        // The body ended, so the connection serves the next request.
        ASSERT_TRUE(conn.send("GET /theme.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto next = conn.read(false, 20s);
        ASSERT_TRUE(next) << "the connection did not serve another request";
        EXPECT_EQ(next->status, 200);
    }
}

// How each of three clients fared after the early reply.
struct Fate {
    bool gotReply = false;
    int status = 0;
    Clock::duration closedAfter{}; // from the reply to the program's close; zero when it stayed open
    bool servedNext = false;
};

// Waits up to `limit` for the program to close the connection, sending `trickle` every 100 ms
// meanwhile; the time it took, or zero.
Clock::duration waitForClose(Connection& c, std::string_view trickle, std::chrono::seconds limit)
{
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            if (::recv(c.fd(), buf, sizeof buf, 0) <= 0)
                return Clock::now() - start;
        }
        if (!trickle.empty()
            && ::send(c.fd(), trickle.data(), trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0
            && errno != EAGAIN)
            return Clock::now() - start;
    }
    return {};
}

TEST_F(EarlyReplyTest, TheRestOfTheBodyIsReadForAsLongAsItKeepsComingUpToABound)
{
    const BigRequest slowBody = formRequest("/lanfile/upload", 4 * MiB, Framing::length);
    // A phone on a weak network: the body takes seconds, far more reads than a count would allow.
    auto slow = std::async(std::launch::async, [&] {
        Fate f;
        Connection c(port());
        const auto deadline = Clock::now() + 60s;
        bool sent = c.send(slowBody.head, deadline);
        for (std::string_view piece : slowBody.pieces) {
            for (std::size_t at = 0; sent && at < piece.size(); at += 64 * 1024) {
                sent = c.send(piece.substr(at, 64 * 1024), deadline);
                ::poll(nullptr, 0, 100);
            }
        }
        const auto r = c.read(false, 20s);
        f.gotReply = sent && r.has_value();
        f.status = r ? r->status : 0;
        f.servedNext = c.send("GET /theme.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && c.read(false, 20s);
        return f;
    });
    // A client that stops sending in the middle of its body and keeps the connection open.
    auto stalled = std::async(std::launch::async, [&] {
        Fate f;
        Connection c(port());
        c.send(formHead("/lanfile/upload", 100 * MiB) + filler());
        const auto r = c.read(false, 20s);
        f.gotReply = r.has_value();
        f.status = r ? r->status : 0;
        f.closedAfter = waitForClose(c, "", 60s);
        return f;
    });
    // A client that never stops sending.
    auto endless = std::async(std::launch::async, [&] {
        Fate f;
        Connection c(port());
        c.send(formHead("/lanfile/upload", 1024 * MiB) + filler());
        const auto r = c.read(false, 20s);
        f.gotReply = r.has_value();
        f.status = r ? r->status : 0;
        f.closedAfter = waitForClose(c, std::string(4096, 'e'), 90s);
        return f;
    });

    const Fate s = slow.get(), st = stalled.get(), e = endless.get();
    EXPECT_TRUE(s.gotReply);
    EXPECT_EQ(s.status, 500);
    EXPECT_TRUE(s.servedNext);
    for (const Fate& f : {st, e}) {
        EXPECT_TRUE(f.gotReply);
        EXPECT_EQ(f.status, 500);
    }
    using std::chrono::seconds;
    // 5 s without a byte, 30 s in all; loose margins for a loaded machine.
    EXPECT_GT(st.closedAfter, seconds(3));
    EXPECT_LT(st.closedAfter, seconds(20));
    EXPECT_GT(e.closedAfter, seconds(25));
    EXPECT_LT(e.closedAfter, seconds(60));
}

} // namespace
} // namespace harlume::test
