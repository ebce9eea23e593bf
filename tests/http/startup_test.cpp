// The program's command line, port probe, announcements and exit statuses, seen from outside.
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace harlume::test {
namespace {

// Holds a loopback port open so the program cannot bind it.
class PortBlocker {
public:
    // Port 0 lets the kernel choose a free port. Nothing is thrown on failure: a port that is
    // already taken only leaves ok_ false, so callers must check ok() before relying on the block.
    explicit PortBlocker(int port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
        // The number has to be read back from the socket, since with port 0 the address passed to
        // bind does not hold the chosen one.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closing the socket gives the port up again, so a blocker's lifetime is exactly how long its
    // port stays taken.
    ~PortBlocker() { ::close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// A run of `count` consecutive free loopback ports, held open; empty when none was found.
std::vector<std::unique_ptr<PortBlocker>> blockRun(int count)
{
    // The kernel picks the first port and the ones after it are tried in turn. One taken neighbour
    // spoils the run, so each attempt starts over from a new first port.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto first = std::make_unique<PortBlocker>();
        // Keeps base + i within the 16 bits of a port. For a count of 20 the highest base let
        // through is 65515, whose run ends at 65534.
        if (!first->ok() || first->port() + count > 65535)
            continue;
        // Held by pointer because a copied blocker would close the same descriptor twice. An
        // incomplete run is destroyed at the end of its attempt, which frees its ports.
        std::vector<std::unique_ptr<PortBlocker>> run;
        const int base = first->port();
        run.push_back(std::move(first));
        for (int i = 1; i < count; ++i) {
            auto next = std::make_unique<PortBlocker>(base + i);
            if (!next->ok())
                break;
            run.push_back(std::move(next));
        }
        if (static_cast<int>(run.size()) == count)
            return run;
    }
    return {};
}

// Points the home and temporary folders into the test's own directory, so that runs don't touch
// the user's settings.
std::map<std::string, std::string> scratchEnv(const TempDir& dir)
{
    return {{"HOME", dir.str()}, {"TMPDIR", dir.str()}};
}

TEST(Startup, AnnouncesPortThenLogsAddresses)
{
    ServerProcess server;
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    // Waiting for the end of the line, line feed included, keeps the match below from seeing half
    // of it.
    const std::string err = server.stderrUntil("<本机IP>:" + port + "/\n");
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[harlume\] 本机 http://127\.0\.0\.1:)"
        + port + R"(/ ；手机同网 http://<本机IP>:)" + port + R"(/\n)");
    EXPECT_TRUE(std::regex_search(err, line)) << err;
    EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
}

TEST(Startup, BadCommandLinesExitTwoBeforeBinding)
{
    TempDir dir;
    // An unknown flag, a flag without its value, a bad boolean and a folder that doesn't exist.
    // Standard output is where the port is announced, so its being empty shows the program stopped
    // before that.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-nope"}, {"-addr"}, {"-headless=maybe"}, {"-root", (dir.path() / "missing").string()}}) {
        const Finished f = runProgram(args, scratchEnv(dir));
        EXPECT_EQ(f.status, 2) << args[0];
        EXPECT_EQ(f.out, "") << args[0];
        EXPECT_FALSE(f.err.empty()) << args[0];
    }
}

TEST(Startup, HelpExitsZeroWithUsage)
{
    TempDir dir;
    for (const char* flag : {"-h", "-help", "--help"}) {
        const Finished f = runProgram({flag}, scratchEnv(dir));
        EXPECT_EQ(f.status, 0) << flag;
        // The usage text goes to standard error, leaving standard output empty.
        EXPECT_EQ(f.out, "");
        EXPECT_NE(f.err.find("监听地址（局域网可达，端口被占自动 +1）"), std::string::npos);
        EXPECT_NE(f.err.find("只跑引擎、不开窗口"), std::string::npos);
    }
}

TEST(Startup, TakenPortMovesToTheNext)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto run = blockRun(2); // proves both ports free, then frees the second
        ASSERT_FALSE(run.empty());
        const int taken = run[0]->port();
        // Only the second port is released; the first stays blocked by run[0]. With 40000 and
        // 40001, the server is asked for 40000 and must report 40001.
        run.pop_back();
        ServerProcess server({"-addr", "127.0.0.1:" + std::to_string(taken)});
        EXPECT_EQ(server.port(), taken + 1);
        const std::string address = "127.0.0.1:" + std::to_string(taken + 1);
        EXPECT_NE(server.stderrUntil(address).find(address), std::string::npos);
        return;
    }
    GTEST_SKIP() << "no pair of free ports found";
}

TEST(Startup, NoBindablePortIsFatal)
{
    struct Case {
        std::string addr;
        std::string first, last; // the range named by the fatal line
    };
    // Twenty ports are tried, so the last is the first plus 19: 70000 gives 70019. From the
    // largest 64-bit value, one step wraps to -9223372036854775808 and eighteen more reach
    // -9223372036854775790.
    std::vector<Case> cases = {
        {"127.0.0.1:70000", "70000", "70019"},
        // No range check: the twenty numbers wrap at the end of the 64-bit range.
        {"127.0.0.1:9223372036854775807", "9223372036854775807", "-9223372036854775790"},
    };
    // Must outlive the loop below, or the ports would be free again when the program probes them.
    auto run = blockRun(20);
    if (!run.empty()) {
        const int first = run.front()->port();
        cases.push_back(
            {"127.0.0.1:" + std::to_string(first), std::to_string(first), std::to_string(first + 19)});
    }
    TempDir dir;
    for (const auto& c : cases) {
        const Finished f = runProgram({"-headless", "-addr", c.addr}, scratchEnv(dir));
        EXPECT_EQ(f.status, 1) << c.addr;
        EXPECT_EQ(f.out, "") << c.addr;
        // The whole of standard error must be this one line, and the error after the range must
        // name the last address tried.
        const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[harlume\] )" + c.first + "\u2013"
            + c.last + " 端口都绑不上：[^\n]*127\\.0\\.0\\.1:" + c.last + R"([^\n]*\n$)");
        EXPECT_TRUE(std::regex_search(f.err, line)) << c.addr << ": " << f.err;
    }
    // Skipping comes last so that the two cases needing no blocked ports are still checked.
    if (run.empty())
        GTEST_SKIP() << "no run of twenty free ports found for the taken-ports case";
}

TEST(Startup, ListenAddressFormsBindWhereTheyName)
{
    struct Case {
        std::string addr;
        std::string connectTo;
        std::string hostHeader;
    };
    const Case cases[] = {
        {"localhost:0", "127.0.0.1", "localhost"}, // a name that also resolves to ::1 binds 127.0.0.1
        {"[::1]:0", "::1", "[::1]"},
    };
    for (const auto& c : cases) {
        ServerProcess server({"-addr", c.addr});
        // Connecting to the expected address, not the one given on the command line, is what shows
        // where the server was bound.
        Connection conn(server.port(), c.connectTo);
        conn.send("GET / HTTP/1.1\r\nHost: " + c.hostHeader + "\r\nConnection: close\r\n\r\n");
        const auto r = conn.read();
        ASSERT_TRUE(r) << c.addr;
        EXPECT_EQ(r->status, 200) << c.addr;
    }
}

TEST(Startup, RootOptionSharesAndRemembersTheFolder)
{
    TempDir dir;
    const auto share = dir.mkdir("share");
    ServerProcess server({"-root", share.string()});
    // The comparison is exact: the file holds the path alone, with no line feed after it.
    EXPECT_EQ(readFile(std::filesystem::path(server.home()) / ".harlume/lanfile-root.txt"), share.string());
}

TEST(Startup, WindowModeWithoutDisplayServesHeadless)
{
    TempDir dir;
    auto env = scratchEnv(dir);
    env["DISPLAY"] = "\x01unset";
    env["WAYLAND_DISPLAY"] = "\x01unset";
    ServerProcess server({}, env, ServerProcess::Mode::window);
    // The message shows the missing display was noticed, and the request after it that the program
    // kept serving instead of exiting.
    EXPECT_NE(server.stderrUntil("serving headless").find("serving headless"), std::string::npos);
    EXPECT_EQ(request(server.port(), "GET", "/theme.css").status, 200);
}

} // namespace
} // namespace harlume::test
