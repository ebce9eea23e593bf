// Relay between devices on the real program: what interrupted or overlapping transfers leave
// behind, and a poll answered while a send is under way. The poll and relay tables of cases run
// in-process, in tests/handlers.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads from `fd` until `into` holds at least `want` bytes; false when the peer closed or time ran out.
bool readAtLeast(int fd, std::string& into, std::size_t want, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = Clock::now() + limit;
    std::vector<char> buf(1 << 20);
    while (into.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), want - into.size()), 0);
        if (n <= 0)
            return false;
        into.append(buf.data(), static_cast<std::size_t>(n));
    }
    return true;
}

// Reads a reply's head and `bodyBytes` of its body from a raw socket; returns the head's length.
std::size_t readHeadAndSome(int fd, std::string& into, std::size_t bodyBytes)
{
    while (into.find("\r\n\r\n") == std::string::npos)
        if (!readAtLeast(fd, into, into.size() + 1))
            return 0;
    const std::size_t headSize = into.find("\r\n\r\n") + 4;
    readAtLeast(fd, into, headSize + bodyBytes);
    return headSize;
}

class PollRelayTest : public ::testing::Test {
protected:
    int port() const { return server_.port(); }

    Response poll(std::string_view body) const
    {
        return request(port(), "POST", "/lanfile/poll", body, {"Content-Type: application/json"});
    }
    Response pollAs(std::string_view id, std::string_view name) const { return poll(device(id, name)); }

    Response send(std::string_view query, const std::vector<FormPart>& parts) const
    {
        return postForm(port(), "/lanfile/send" + std::string(query), parts);
    }
    Response receive(std::string_view tid, std::string_view method = "GET") const
    {
        return request(port(), method, "/lanfile/receive?tid=" + pct(tid));
    }

    // Every folder the program made in its temporary directory for relaying.
    std::vector<fs::path> relayDirs() const { return relayFolders(server_.tmpdir()); }
    fs::path relayDir() const { return onlyRelayFolder(server_.tmpdir()); }
    std::map<std::string, std::uintmax_t> storedSizes() const { return relayedSizes(relayDir()); }
    std::string tidOf(std::string_view content) const { return relayedFileHolding(relayDir(), content); }
    // Whether the program has `file` open, i.e. a request is still working on it.
    bool serverHolds(const fs::path& file) const
    {
        return std::ranges::any_of(
            openDescriptors(server_.pid()), [&](const auto& fd) { return fd.second == file.string(); });
    }
    // Sends one file to `to` from "Alice" and returns its transfer id.
    std::string relay(std::string_view to, const std::string& name, const std::string& content) const
    {
        const Response r = send("?to=" + pct(to) + "&from=Alice", {{"files", name, content}});
        EXPECT_EQ(r.body, storedReply(1));
        return tidOf(content);
    }

    ServerProcess server_;
};

TEST_F(PollRelayTest, SendBrokenOffInTheSecondPartKeepsTheFirstFile)
{
    const std::string first = "first file\r\n", second = pattern(4 * MiB, 7);
    const std::string body = multipartBody({{"files", "first.txt", first}, {"files", "second.bin", second}});
    const std::size_t secondStart = body.find(second.substr(0, 64));
    {
        Connection c(port());
        ASSERT_TRUE(c.send(requestHead("POST", "/lanfile/send?to=bob&from=Alice", body.size(), formType)));
        ASSERT_TRUE(c.send(std::string_view(body).substr(0, secondStart + MiB)));
        // The first file is listed while the second is still being written.
        ASSERT_TRUE(waitFor([&] {
            const auto sizes = storedSizes();
            std::uintmax_t total = 0;
            for (const auto& entry : sizes)
                total += entry.second;
            return sizes.size() == 2 && total > first.size();
        }));
        expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")},
            {inboxEntry(tidOf(first), "Alice", "first.txt", first.size())}, "bob");
    }
    // Once the program notices the broken connection, only the first file is left.
    ASSERT_TRUE(waitFor([&] { return storedSizes().size() == 1; })) << storedSizes().size();
    const std::string tid = tidOf(first);
    ASSERT_FALSE(tid.empty());
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")},
        {inboxEntry(tid, "Alice", "first.txt", first.size())}, "bob");
    EXPECT_EQ(receive(tid).body, first);
}

// Large enough that the program cannot hand it all to the socket before the client reads.
const std::string& bigContent()
{
    static const std::string content = pattern(64 * MiB, 11);
    return content;
}

TEST_F(PollRelayTest, CancelledReceiveLeavesTheFileListedAndWhole)
{
    const std::string& content = bigContent();
    const std::string tid = relay("bob", "big.bin", content);
    ASSERT_FALSE(tid.empty());
    const fs::path stored = relayDir() / tid;
    {
        Connection c(port());
        ASSERT_TRUE(c.send(requestHead("GET", "/lanfile/receive?tid=" + tid)));
        std::string got;
        const std::size_t headSize = readHeadAndSome(c.fd(), got, MiB);
        ASSERT_GT(headSize, 0u);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200"));
        ASSERT_GE(got.size(), headSize + MiB);
        EXPECT_EQ(got.substr(headSize, MiB), content.substr(0, MiB));
    }
    // Wait for the program to give up on the cancelled download.
    ASSERT_TRUE(waitFor([&] { return !serverHolds(stored); }));
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")},
        {inboxEntry(tid, "Alice", "big.bin", content.size())}, "bob");
    EXPECT_EQ(fs::file_size(stored), content.size());
    const Response r = receive(tid);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == content) << "got " << r.body.size() << " bytes";
}

TEST_F(PollRelayTest, OverlappingReceivesBothComplete)
{
    const std::string& content = bigContent();
    const std::string tid = relay("bob", "big.bin", content);
    ASSERT_FALSE(tid.empty());
    const fs::path stored = relayDir() / tid;

    Connection slow(port());
    ASSERT_TRUE(slow.send(requestHead("GET", "/lanfile/receive?tid=" + tid)));
    std::string slowGot;
    const std::size_t headSize = readHeadAndSome(slow.fd(), slowGot, MiB);
    ASSERT_GT(headSize, 0u);
    ASSERT_TRUE(slowGot.starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(serverHolds(stored)); // the first download is under way

    const Response fast = receive(tid);
    EXPECT_EQ(fast.status, 200);
    EXPECT_TRUE(fast.body == content) << "second download got " << fast.body.size() << " bytes";

    ASSERT_TRUE(readAtLeast(slow.fd(), slowGot, headSize + content.size()));
    EXPECT_TRUE(slowGot.compare(headSize, std::string::npos, content) == 0) << "first download differs";

    EXPECT_TRUE(waitFor([&] { return !fs::exists(stored); }));
    expectError(receive(tid), 404, notThere);
}

TEST_F(PollRelayTest, PollAnswersWhileALargeSendIsInProgress)
{
    const std::string& content = bigContent();
    const std::string body = multipartBody({{"files", "big.bin", content}});
    Connection c(port());
    ASSERT_TRUE(c.send(requestHead("POST", "/lanfile/send?to=bob&from=Alice", body.size(), formType)));
    const std::size_t half = body.size() / 2;
    ASSERT_TRUE(c.send(std::string_view(body).substr(0, half)));
    ASSERT_TRUE(waitFor([&] {
        const auto sizes = storedSizes();
        return sizes.size() == 1 && sizes.begin()->second > 0;
    }));

    // Answered while the send is mid-body; the file being written is not listed yet.
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")}, {}, "bob");

    ASSERT_TRUE(c.send(std::string_view(body).substr(half)));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, storedReply(1));
    const std::string tid = storedSizes().begin()->first;
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")},
        {inboxEntry(tid, "Alice", "big.bin", content.size())}, "bob");
}

} // namespace
} // namespace harlume::test
