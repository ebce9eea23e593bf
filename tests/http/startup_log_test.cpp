// What start-up tells the user on standard error besides the address line: the page's URL at each
// LAN address (or why there is none), the first one as a QR code when standard error is a
// terminal, and a descriptor limit that stays low. Standard output keeps its one line.
#include "filetransfer/qr_text.hpp"
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

extern char** environ;

namespace harlume::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The log messages (time stamps removed) that follow the address line, but for the limit's.
std::vector<std::string> messagesAfterAddressLine(const std::string& err)
{
    std::vector<std::string> messages;
    std::istringstream lines(err);
    bool after = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("[harlume] ");
        // The limit's line depends on how this process was started, not on the addresses.
        if (after && at != std::string::npos && line.find("open-file limit") == std::string::npos)
            messages.push_back(line.substr(at));
        if (line.find("[harlume] 本机 ") != std::string::npos)
            after = true;
    }
    return messages;
}

// The "ips" of /lanfile/info; empty for null.
std::vector<std::string> infoIps(int port)
{
    const std::string body = request(port, "GET", "/lanfile/info").body;
    std::vector<std::string> ips;
    const std::regex ip(R"re("(\d+\.\d+\.\d+\.\d+)")re");
    const std::string list = body.substr(0, body.find("],"));
    for (auto it = std::sregex_iterator(list.begin(), list.end(), ip); it != std::sregex_iterator(); ++it)
        ips.push_back((*it)[1]);
    return ips;
}

const std::string noAddress = "[harlume] no LAN address: ";

TEST(StartupLog, AfterTheAddressLineEachLanUrlInTheOrderOfTheInfo)
{
    // This machine's own interfaces: whatever they are, the lines follow /lanfile/info.
    ServerProcess server;
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> ips = infoIps(server.port());
    // A line per address, or the one that says there is none; then a moment for any line too many.
    const std::size_t lines = std::max<std::size_t>(ips.size(), 1);
    ASSERT_TRUE(waitFor([&] { return messagesAfterAddressLine(server.stderrText()).size() >= lines; }))
        << server.stderrText();
    const std::vector<std::string> messages = messagesAfterAddressLine(server.stderrText(300ms));
    if (ips.empty()) {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with(noAddress)) << messages[0];
    } else {
        ASSERT_EQ(messages.size(), ips.size());
        for (std::size_t i = 0; i < ips.size(); ++i)
            EXPECT_EQ(messages[i], "[harlume] http://" + ips[i] + ":" + port + "/");
    }
    EXPECT_EQ(server.stderrText().find('\x1b'), std::string::npos) << "colours on a pipe";
}

// The program started in a network namespace of its own whose interfaces carry `addresses`
// (a veth pair, up), with standard error on a terminal or on a pipe. Needs the right to make
// namespaces; `started` is false otherwise.
struct NamespacedRun {
    bool started = false;
    int port = 0;
    std::string err;
};

// Runs the program as above and reads its output until `complete` holds for what has come (it is
// asked once the port line is in) and a moment more for anything after it, or until 20 s have
// passed; then stops it.
NamespacedRun runInNamespace(
    bool terminal, const TempDir& home, const std::function<bool(const NamespacedRun&)>& complete)
{
    NamespacedRun run;
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return run;
    int errRead = -1, errWrite = -1;
    if (terminal) {
        errRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errRead < 0 || ::grantpt(errRead) != 0 || ::unlockpt(errRead) != 0)
            return run;
        errWrite = ::open(::ptsname(errRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        ::tcgetattr(errWrite, &raw);
        ::cfmakeraw(&raw); // the bytes as written, no line feed turned into CR LF
        ::tcsetattr(errWrite, TCSANOW, &raw);
    } else {
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0)
            return run;
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }
    const std::string setup = "ip link add h0 type veth peer name h1 && ip addr add 192.168.77.5/24 dev h0 "
                              "&& ip addr add 10.1.2.3/8 dev h1 && ip link set h0 up && ip link set h1 up "
                              "&& ip link set lo up && exec \"$0\" \"$@\"";
    const std::string program = programPath();
    std::vector<std::string> args
        = {"unshare", "-n", "sh", "-c", setup, program, "-headless", "-addr", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env
        = {"HOME=" + home.str(), "TMPDIR=" + home.str(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errWrite, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errWrite);
    if (pid < 0)
        return run;

    // Reads both until what the caller waits for has come, or the deadline passes.
    std::string out;
    auto deadline = Clock::now() + 20s;
    bool done = false;
    bool outOpen = true, errOpen = true;
    while (Clock::now() < deadline && (outOpen || errOpen)) {
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errRead : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0)
                (i == 0 ? outOpen : errOpen) = false;
            else
                (i == 0 ? out : run.err).append(buf, static_cast<std::size_t>(n));
        }
        run.started
            = out.starts_with("HARLUME_PORT=") && out.ends_with("\n") && std::ranges::count(out, '\n') == 1;
        run.port = run.started ? std::atoi(out.c_str() + 13) : 0;
        if (!done && run.started && complete(run)) {
            done = true;
            deadline = std::min(deadline, Clock::now() + 300ms);
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(outPipe[0]);
    ::close(errRead);
    return run;
}

TEST(StartupLog, OnATerminalTheFirstUrlIsDrawnAsAQrCode)
{
    if (runTool({"unshare", "-n", "true"}, {}, 10s).status != 0)
        GTEST_SKIP() << "no network namespace here (needs the right to make one)";
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "standard error on a terminal" : "standard error on a pipe");
        const TempDir home;
        // Text order: "10." before "192.".
        const auto expectedLines = [terminal](int port) {
            const std::string first = "http://10.1.2.3:" + std::to_string(port) + "/";
            std::vector<std::string> lines
                = {"[harlume] " + first, "[harlume] http://192.168.77.5:" + std::to_string(port) + "/"};
            if (terminal)
                lines.push_back("[harlume] scan to open " + first + " on a phone:");
            return lines;
        };
        const auto qrCode = [](int port) {
            return filetransfer::qrTerminalText("http://10.1.2.3:" + std::to_string(port) + "/");
        };
        // Read until the lines are in, and on a terminal the whole code below the last one.
        const NamespacedRun run = runInNamespace(terminal, home, [&](const NamespacedRun& now) {
            const std::vector<std::string> lines = expectedLines(now.port);
            if (messagesAfterAddressLine(now.err).size() < lines.size())
                return false;
            return !terminal
                || now.err.find(lines.back() + "\n" + qrCode(now.port).value_or("")) != std::string::npos;
        });
        ASSERT_TRUE(run.started) << run.err;
        const std::vector<std::string> expected = expectedLines(run.port);
        std::vector<std::string> messages = messagesAfterAddressLine(run.err);
        messages.resize(std::min(messages.size(), expected.size()));
        EXPECT_EQ(messages, expected) << run.err;
        const std::optional<std::string> code = qrCode(run.port);
        ASSERT_TRUE(code);
        if (terminal)
            EXPECT_NE(run.err.find(expected.back() + "\n" + *code), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    }
}

// The soft and hard limits on open files of process `pid`.
std::pair<std::string, std::string> openFileLimits(int pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    return {};
}

TEST(StartupLog, TheSoftDescriptorLimitIsRaisedToTheHardOneAndALowOneIsLogged)
{
    struct Case {
        DescriptorLimits given;
        std::string soft; // as the program then runs
        bool logged;
    };
    const std::vector<Case> cases = {
        {{1024, 4096}, "4096", false},
        {{1024, 1024}, "1024", true},
        {{256, 2048}, "2048", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.given.soft) + ":" + std::to_string(c.given.hard));
        ServerProcess server({}, {}, ServerProcess::Mode::headless, c.given);
        EXPECT_EQ(openFileLimits(server.pid()), std::pair(c.soft, std::to_string(c.given.hard)));
        const std::string line = "[harlume] open-file limit stays at " + c.soft + " (hard limit "
            + std::to_string(c.given.hard) + "): ";
        // The limit's line comes last at start-up: wait for it, or where it is not expected for
        // the lines before it and a moment more.
        ASSERT_TRUE(waitFor([&] {
            const std::string now = server.stderrText();
            return c.logged ? now.find(line) != std::string::npos : !messagesAfterAddressLine(now).empty();
        })) << server.stderrText();
        const std::string err = server.stderrText(300ms);
        EXPECT_EQ(err.find(line) != std::string::npos, c.logged) << err;
        EXPECT_EQ(request(server.port(), "GET", "/theme.css").status, 200);
    }
}

} // namespace
} // namespace harlume::test
