// Peers that vanish without closing, as a phone that leaves the Wi-Fi or goes to sleep: its
// connections live in a network namespace of their own, joined to this one by a veth pair, and
// taking the far end down drops every packet from then on. The program must give back each such
// connection's thread and descriptor by itself. Needs the right to make namespaces (root);
// skipped with the reason elsewhere. Takes about a minute and a half, the real time it takes.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Finished ip(std::vector<std::string> args)
{
    args.insert(args.begin(), fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "ip");
    return runTool(args, {}, 10s);
}

// A network namespace with a veth pair into it, made for one test and removed after it. The near
// end has `nearAddress`, the far end (inside) `farAddress`.
class FarNetwork {
public:
    FarNetwork()
    {
        const int pid = ::getpid();
        name_ = "harlume-vanish-" + std::to_string(pid);
        near_ = "hvn" + std::to_string(pid);
        far_ = "hvf" + std::to_string(pid);
        const std::string net = "10.231." + std::to_string((pid >> 6) & 255) + ".";
        nearAddress = net + std::to_string(((pid & 63) << 2) | 1);
        farAddress = net + std::to_string(((pid & 63) << 2) | 2);
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", name_},
            {"link", "add", near_, "type", "veth", "peer", "name", far_},
            {"link", "set", far_, "netns", name_},
            {"addr", "add", nearAddress + "/30", "dev", near_},
            {"link", "set", near_, "up"},
            {"-n", name_, "addr", "add", farAddress + "/30", "dev", far_},
            {"-n", name_, "link", "set", far_, "up"},
        };
        for (const auto& step : steps) {
            const Finished f = ip(step);
            if (f.status != 0) {
                error_ = "ip";
                for (const auto& a : step)
                    error_ += " " + a;
                error_ += ": " + (f.err.empty() ? "status " + std::to_string(f.status) : f.err);
                return;
            }
        }
    }
    ~FarNetwork()
    {
        ip({"link", "del", near_});
        ip({"netns", "del", name_});
    }
    FarNetwork(const FarNetwork&) = delete;
    FarNetwork& operator=(const FarNetwork&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Runs `f` on a thread that has joined the namespace; sockets it opens stay in there.
    void inside(const std::function<void()>& f) const
    {
        std::string failure;
        std::thread([&] {
            const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                failure = std::string("cannot join the namespace: ") + std::strerror(errno);
            } else {
                try {
                    f();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
            if (ns >= 0)
                ::close(ns);
        }).join();
        if (!failure.empty())
            throw std::runtime_error(failure);
    }

    // From now on every packet to or from the far end is dropped.
    bool vanish() const { return ip({"-n", name_, "link", "set", far_, "down"}).status == 0; }

    std::string nearAddress, farAddress;

private:
    std::string name_, near_, far_, error_;
};

// The program's TCP sockets by the inode that /proc/<pid>/fd names, keyed by the peer's port.
std::map<int, std::string> socketsByPeerPort(int pid, int serverPort)
{
    std::map<int, std::string> out;
    for (const HeldSocket& socket : heldSockets(pid, serverPort))
        out[socket.peerPort] = "socket:[" + socket.inode + "]";
    return out;
}

int localPort(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

TEST(VanishedPeer, ConnectionsOfAPeerThatLeftTheNetworkAreFreed)
{
    FarNetwork net;
    if (!net.ready())
        GTEST_SKIP() << "no network namespace here: " << net.error();
    TempDir dir;
    const fs::path share = dir.mkdir("share");
    {
        // Large enough never to end during the test, and sparse: nothing is written.
        std::ofstream(share / "huge.bin").close();
        fs::resize_file(share / "huge.bin", std::uintmax_t{64} << 30);
    }
    ServerProcess server({"-root", share.string(), "-addr", net.nearAddress + ":0"});
    const int pid = server.pid();
    const std::size_t fdBaseline = openDescriptors(pid).size();

    std::unique_ptr<Connection> idle, upload, download, paused;
    net.inside([&] {
        idle = std::make_unique<Connection>(server.port(), net.nearAddress);
        upload = std::make_unique<Connection>(server.port(), net.nearAddress);
        download = std::make_unique<Connection>(server.port(), net.nearAddress);
        paused = std::make_unique<Connection>(server.port(), net.nearAddress);
    });

    const std::string host = "Host: " + net.nearAddress + "\r\n";
    // Waiting for its next request, after one that went through.
    ASSERT_TRUE(
        idle->send("POST /lanfile/poll HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\n{\"id\":\"ph\"}"));
    ASSERT_TRUE(idle->read(false, 10s));
    // In the middle of an upload's body.
    const std::string boundary(testBoundary);
    ASSERT_TRUE(upload->send("POST /lanfile/upload HTTP/1.1\r\n" + host + "Content-Type: " + formType
        + "\r\nContent-Length: " + std::to_string(100 * MiB) + "\r\n\r\n--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.bin\"\r\n\r\n"
        + pattern(MiB, 3)));
    // In the middle of downloads: one read as fast as it comes, one not read at all, whose window
    // closes once the receive buffer is full, as a paused download's does.
    const std::string get = "GET /lanfile/download?path=huge.bin HTTP/1.1\r\n" + host + "\r\n";
    ASSERT_TRUE(download->send(get));
    ASSERT_TRUE(paused->send(get));
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> received = 0;
    std::thread reader([&] {
        std::vector<char> buf(MiB);
        while (!stop) {
            pollfd p{download->fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(download->fd(), buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            received += static_cast<std::uint64_t>(n);
        }
    });
    struct StopReader {
        std::atomic<bool>& stop;
        std::thread& reader;
        ~StopReader()
        {
            stop = true;
            reader.join();
        }
    } stopReader{stop, reader};

    ASSERT_TRUE(waitFor([&] { return received > 64 * MiB && tempUploads(share).size() == 1; }, 20s))
        << "the transfers did not get going";
    const auto sockets = socketsByPeerPort(pid, server.port());
    const std::map<std::string, int> peers = {{"idle keep-alive connection", localPort(idle->fd())},
        {"upload, the program reading", localPort(upload->fd())},
        {"download, data in flight", localPort(download->fd())},
        {"download, window closed", localPort(paused->fd())}};
    for (const auto& [what, port] : peers)
        ASSERT_TRUE(sockets.contains(port)) << what << " is not among the program's sockets";

    const long threadsServing = processStatus(pid, "Threads");
    ASSERT_TRUE(net.vanish());
    const auto vanished = Clock::now();
    std::map<std::string, double> freedAfter;
    // The kernel gives up after 15 s of silence and four probes 15 s apart; data in flight is looked
    // at every 15 s. A few seconds more for a loaded machine, well within the test's time limit.
    const auto deadline = vanished + 140s;
    while (freedAfter.size() < peers.size() && Clock::now() < deadline) {
        const auto open = openDescriptors(pid);
        for (const auto& [what, port] : peers) {
            const auto names = [&](const auto& fd) { return fd.second == sockets.at(port); };
            if (!freedAfter.contains(what) && std::ranges::none_of(open, names))
                freedAfter[what] = std::chrono::duration<double>(Clock::now() - vanished).count();
        }
        ::poll(nullptr, 0, 250);
    }
    for (const auto& [what, port] : peers) {
        EXPECT_TRUE(freedAfter.contains(what)) << what << " still held after 140 s";
        if (freedAfter.contains(what))
            std::cout << "[ vanished ] " << what << ": freed " << freedAfter[what]
                      << " s after the peer vanished\n";
    }
    EXPECT_TRUE(waitFor([&] { return openDescriptors(pid).size() == fdBaseline; }, 5s));
    // Each connection had a thread of its own.
    EXPECT_TRUE(waitFor(
        [&] { return processStatus(pid, "Threads") <= threadsServing - static_cast<long>(peers.size()); },
        5s))
        << processStatus(pid, "Threads") << " threads, " << threadsServing << " while serving";
    EXPECT_TRUE(tempUploads(share).empty()) << "the broken-off upload left its temporary file";
}

} // namespace
} // namespace harlume::test
