// What the time bounds on waiting for a request must never cut: a body that trickles in over
// longer than both bounds and stops for longer than either (a form upload and a resumable chunk),
// a download whose reader pauses, a folder dialog left open, and a page that polls now and then on
// one kept-alive connection. All run at once for the real time they take, about a hundred seconds.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/resumable_requests.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longer than both bounds (60 s for a head, 75 s waiting for one).
constexpr auto longPause = 80s;

// Sleeps in short steps until `until`; the deadlines stay those of the test.
void pauseUntil(Clock::time_point until)
{
    while (Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 200ms));
}

// Sends `body` as a stalling link delivers it: its first and last bytes 16 every two seconds, and
// a pause longer than either bound in the middle. "" once all went out, else where it was cut off.
std::string sendStalling(Connection& c, std::string_view body)
{
    const auto trickle = [&](std::string_view part) {
        for (std::size_t at = 0; at < part.size(); at += 16) {
            if (!c.send(part.substr(at, 16)))
                return false;
            pauseUntil(Clock::now() + 2s);
        }
        return true;
    };
    const std::size_t edge = 96;
    if (!trickle(body.substr(0, edge)))
        return "cut off while trickling";
    pauseUntil(Clock::now() + longPause);
    if (!c.send(body.substr(edge, body.size() - 2 * edge)))
        return "cut off after the pause";
    if (!trickle(body.substr(body.size() - edge)))
        return "cut off while trickling the end";
    return "";
}

std::string trickledUpload(int port, const std::string& content)
{
    const std::string body = multipartBody({filePart("slow.bin", content)});
    Connection c(port);
    if (!c.send(requestHead("POST", "/lanfile/upload", body.size(), formType)))
        return "head not sent";
    if (const std::string cut = sendStalling(c, body); !cut.empty())
        return cut;
    const std::optional<Response> r = c.read(false, 20s);
    if (!r)
        return "no reply";
    return std::to_string(r->status) + " " + r->body;
}

// The same for one chunk of a resumable upload, whose body goes to the file another way.
std::string trickledChunk(int port, const std::string& content)
{
    const std::string location = createdLocation(request(port, "POST", "/lanfile/uploads", {},
        creationHeaders(static_cast<std::int64_t>(content.size()), {{"filename", "slow-chunk.bin"}})));
    Connection c(port);
    if (!c.send(rawPatchHead(location, content.size())))
        return "head not sent";
    if (const std::string cut = sendStalling(c, content); !cut.empty())
        return cut;
    const std::optional<Response> r = c.read(false, 20s);
    return r ? std::to_string(r->status) : "no reply";
}

// Reads a download's head and first MiB, stops reading for longer than either bound, then reads
// the rest; the body's length as received.
std::string pausedDownload(int port)
{
    Connection c(port);
    if (!c.send("GET /lanfile/download?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        return "request not sent";
    const std::optional<Response> head = c.read(true, 20s);
    if (!head || head->status != 200)
        return "no reply";
    const auto length = static_cast<std::uint64_t>(std::stoull(head->header("Content-Length")));
    std::uint64_t received = c.readAll(0ms).size(); // body bytes that came with the head
    std::vector<char> buf(1 << 20);
    const auto readSome = [&](Clock::time_point deadline) {
        pollfd p{c.fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        received += static_cast<std::uint64_t>(n);
        return true;
    };
    while (received < MiB)
        if (!readSome(Clock::now() + 20s))
            return "the download did not start";
    pauseUntil(Clock::now() + longPause);
    const auto deadline = Clock::now() + 60s;
    while (received < length && readSome(deadline)) { }
    return std::to_string(received) + " of " + std::to_string(length);
}

// One kept-alive connection asking for `polls` polls 20 s apart: each wait is well within the bound,
// all of them together longer than it.
std::string politePoller(int port, int polls)
{
    Connection c(port);
    int answered = 0;
    for (int i = 0; i < polls; ++i) {
        if (i > 0)
            pauseUntil(Clock::now() + 20s);
        const std::string body = R"({"id":"slowpoke","name":"Slow"})";
        if (!c.send("POST /lanfile/poll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body))
            return "closed after " + std::to_string(answered) + " polls";
        const std::optional<Response> r = c.read(false, 20s);
        if (!r || r->status != 200)
            return "no answer after " + std::to_string(answered) + " polls";
        ++answered;
    }
    return "answered " + std::to_string(answered);
}

TEST(SlowTransfers, LiveTransfersOutlastTheTimeBounds)
{
    TempDir dir;
    const fs::path share = dir.mkdir("share");
    constexpr std::uint64_t bigSize = 64 * MiB;
    {
        std::ofstream(share / "big.bin").close();
        fs::resize_file(share / "big.bin", bigSize); // sparse: nothing is written
    }
    // A folder dialog that the user leaves open for longer than either bound.
    const fs::path bin = dir.mkdir("bin");
    const fs::path chosen = dir.mkdir("chosen");
    const fs::path zenity = dir.write("bin/zenity",
        "#!/bin/sh\nPATH=/usr/bin:/bin\nsleep " + std::to_string(longPause.count()) + "\necho '"
            + chosen.string() + "'\n");
    ::chmod(zenity.c_str(), 0755);
    ServerProcess server({"-root", share.string()}, {{"PATH", bin.string()}});
    const int port = server.port();

    const std::string content = pattern(300, 7);
    auto upload = std::async(std::launch::async, [&] { return trickledUpload(port, content); });
    const std::string chunkContent = pattern(300, 9);
    auto chunk = std::async(std::launch::async, [&] { return trickledChunk(port, chunkContent); });
    auto download = std::async(std::launch::async, [&] { return pausedDownload(port); });
    auto pick = std::async(std::launch::async, [&] {
        Connection c(port);
        c.send("POST /lanfile/pick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        const std::optional<Response> r = c.read(false, longPause + 30s);
        return r ? std::to_string(r->status) : std::string("no answer");
    });
    auto poller = std::async(std::launch::async, [&] { return politePoller(port, 5); });

    EXPECT_EQ(upload.get(), "200 " + storedReply(1));
    EXPECT_EQ(readFile(share / "slow.bin"), content);
    EXPECT_EQ(chunk.get(), "204");
    EXPECT_EQ(readFile(share / "slow-chunk.bin"), chunkContent);
    EXPECT_EQ(download.get(), std::to_string(bigSize) + " of " + std::to_string(bigSize));
    EXPECT_EQ(pick.get(), "200");
    // The dialog's answer came through and was taken.
    EXPECT_NE(request(port, "GET", "/lanfile/info").body.find(chosen.filename().string()), std::string::npos);
    EXPECT_EQ(poller.get(), "answered 5");
}

} // namespace
} // namespace harlume::test
