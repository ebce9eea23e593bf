// One device that opens connections by the thousand and sends nothing, or stops in the middle of
// a request head, as a buggy app or a slow-header attack does, while the program runs with the
// descriptor limit a desktop login gives (1024). Another device must be served throughout; the
// flooding address keeps only its share, and those connections are closed after the real time
// bounds (60 s for a started head, 75 s for nothing at all). Takes about a minute and a half.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace harlume::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int floodSilent = 1500;
constexpr int floodHalfHeads = 1500;
constexpr std::size_t share = 256; // connections one address may hold

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The program's connections from 127.0.0.1 on its port.
std::size_t heldFromLoopbackOne(int pid, int serverPort)
{
    const auto sockets = heldSockets(pid, serverPort);
    return static_cast<std::size_t>(std::count_if(
        sockets.begin(), sockets.end(), [](const HeldSocket& s) { return s.peerHost == "0100007F"; }));
}

// A listing asked for from 127.0.0.2, another device: the seconds until the whole reply was
// there, or nothing when it did not come within `limit`.
std::optional<double> listingFromElsewhere(int port, std::chrono::milliseconds limit)
{
    const auto start = Clock::now();
    try {
        Connection c(port, "127.0.0.1", "127.0.0.2");
        if (!c.send("GET /lanfile/list?path= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", start + limit))
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        const std::optional<Response> r = c.read(false, std::max(left, 1ms));
        if (!r || r->status != 200)
            return std::nullopt;
        return secondsSince(start);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Asks for a listing from 127.0.0.2 every half second on a thread of its own until stopped. A
// locked-out device would wait for the flood's connections to time out, a minute or more; a few
// seconds allow for a busy machine.
class Prober {
public:
    explicit Prober(int port)
        : thread_([this, port] {
            while (!stop_) {
                const std::optional<double> took = listingFromElsewhere(port, 5s);
                ++asked_;
                if (!took)
                    ++unanswered_;
                else
                    slowest_ = std::max(slowest_.load(), *took);
                for (int i = 0; i < 50 && !stop_; ++i)
                    std::this_thread::sleep_for(10ms);
            }
        })
    {
    }
    ~Prober() { finish(); }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int asked() const { return asked_; }
    int unanswered() const { return unanswered_; }
    double slowest() const { return slowest_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int> asked_ = 0, unanswered_ = 0;
    std::atomic<double> slowest_ = 0;
    std::thread thread_;
};

TEST(PeerFlood, OneAddressCannotLockOutTheOthers)
{
    // This process holds both ends' client sockets: raise its own soft limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < floodSilent + floodHalfHeads + 200)
        GTEST_SKIP() << "this process may open only " << files.rlim_cur << " descriptors";

    TempDir dir;
    dir.write("share/a.txt", "a");
    ServerProcess server(
        {"-root", dir.str("share")}, {}, ServerProcess::Mode::headless, DescriptorLimits{1024, 1024});
    const int pid = server.pid(), port = server.port();
    ASSERT_TRUE(listingFromElsewhere(port, 5s));
    const std::size_t descriptorsBefore = openDescriptors(pid).size();
    const long threadsBefore = processStatus(pid, "Threads");

    Prober prober(port);
    // Interleaved, so that both kinds are among the connections the program keeps.
    struct Held {
        std::unique_ptr<Connection> connection;
        bool halfHead = false;
        Clock::time_point opened;
        std::optional<double> closedAfter;
    };
    std::vector<Held> flood;
    const std::string halfHead = "GET /lanfile/list?path= HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: sl";
    for (int i = 0; i < floodSilent + floodHalfHeads; ++i) {
        Held h{std::make_unique<Connection>(port), i % 2 == 1, Clock::now(), std::nullopt};
        // The program may have closed it already; what it sends then does not matter.
        if (h.halfHead)
            h.connection->send(halfHead);
        flood.push_back(std::move(h));
    }
    const auto floodEnd = Clock::now();

    // Watches every flood connection for its end: a closed connection turns readable.
    std::vector<pollfd> fds;
    for (const Held& h : flood)
        fds.push_back({h.connection->fd(), POLLIN, 0});
    const auto noteClosed = [&] {
        ::poll(fds.data(), fds.size(), 0);
        std::size_t open = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!flood[i].closedAfter && fds[i].revents != 0) {
                flood[i].closedAfter = secondsSince(flood[i].opened);
                fds[i].fd = -1;
            }
            open += flood[i].closedAfter ? 0 : 1;
        }
        return open;
    };

    // Beyond its share the address is refused at once, and the program holds exactly the share.
    EXPECT_TRUE(waitFor([&] { return noteClosed() == share; }, 60s))
        << noteClosed() << " flood connections still open";
    EXPECT_TRUE(waitFor([&] { return heldFromLoopbackOne(pid, port) == share; }, 30s))
        << heldFromLoopbackOne(pid, port) << " connections from 127.0.0.1 held by the program";
    const long threadsHeld = processStatus(pid, "Threads");
    std::cout << "[ flood ] " << floodSilent << " silent + " << floodHalfHeads << " half heads opened in "
              << std::chrono::duration<double>(floodEnd - flood.front().opened).count()
              << " s; program holds " << heldFromLoopbackOne(pid, port) << " of them, " << threadsHeld
              << " threads (" << threadsBefore << " before), " << openDescriptors(pid).size()
              << " descriptors (" << descriptorsBefore << " before), VmRSS " << processStatus(pid, "VmRSS")
              << " KiB\n";
    EXPECT_LE(threadsHeld, threadsBefore + static_cast<long>(share) + 2);

    // The held ones end by the time bounds, never before; the prober goes on meanwhile.
    const auto deadline = floodEnd + 100s;
    while (noteClosed() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    prober.finish();

    double earliestHalf = 1e9, latestHalf = 0, earliestSilent = 1e9, latestSilent = 0;
    std::size_t kept = 0;
    for (const Held& h : flood) {
        if (!h.closedAfter) {
            ADD_FAILURE() << (h.halfHead ? "a half head" : "a silent connection") << " is still open after "
                          << secondsSince(h.opened) << " s";
            continue;
        }
        if (*h.closedAfter < 30)
            continue; // refused at once
        ++kept;
        double& earliest = h.halfHead ? earliestHalf : earliestSilent;
        double& latest = h.halfHead ? latestHalf : latestSilent;
        earliest = std::min(earliest, *h.closedAfter);
        latest = std::max(latest, *h.closedAfter);
    }
    std::cout << "[ flood ] half heads closed after " << earliestHalf << "-" << latestHalf
              << " s, silent connections after " << earliestSilent << "-" << latestSilent << " s; "
              << prober.asked() << " listings from 127.0.0.2, slowest " << prober.slowest() << " s\n";
    EXPECT_EQ(kept, share);
    // 60 s from a head's first byte, 75 s from nothing; a little more for a loaded machine.
    EXPECT_GE(earliestHalf, 59.0);
    EXPECT_LE(latestHalf, 70.0);
    EXPECT_GE(earliestSilent, 74.0);
    EXPECT_LE(latestSilent, 90.0);
    EXPECT_EQ(prober.unanswered(), 0) << "of " << prober.asked() << " listings from another address";
    // One every one and a half seconds at the slowest: it asked throughout.
    EXPECT_GE(prober.asked(), 40);

    EXPECT_TRUE(waitFor([&] { return openDescriptors(pid).size() <= descriptorsBefore; }, 10s))
        << openDescriptors(pid).size() << " descriptors, " << descriptorsBefore << " before";
    EXPECT_TRUE(waitFor([&] { return processStatus(pid, "Threads") <= threadsBefore; }, 10s))
        << processStatus(pid, "Threads") << " threads, " << threadsBefore << " before";
}

} // namespace
} // namespace harlume::test
