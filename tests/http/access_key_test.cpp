// The access key on the real program: what start-up writes when standard error is a file (the key
// nowhere in it) and when it is a terminal (the key in every URL), the ways -key and HARLUME_KEY
// refuse to start, and HARLUME_KEY at work.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

// Runs the real program as a child process and checks, through its output streams and over HTTP,
// where the access key shows up and which keys let it start. Tests that depend on the kind of
// standard error use a class that forks the program itself; the others go through ServerProcess or
// runProgram. The listening address ends in port 0, so the system picks a free port, and a test
// has to learn it from the program's first output line before it can send a request. A port of 0
// afterwards means that start-up failed.
extern char** environ;

namespace harlume::test {
namespace {

using namespace std::chrono_literals;

// Where the program's standard error goes.
enum class ErrorTo { file, terminal };

// The program with standard error in the file `log`, or on a terminal whose output is copied there and its
// own HOME and TMPDIR; the port read from its first line; killed by its pid at the end.
class ProgramLoggingToFile {
public:
    ProgramLoggingToFile(const TempDir& dir, const std::filesystem::path& log, std::vector<std::string> args,
        ErrorTo errorTo = ErrorTo::file)
    {
        int out[2];
        // Close-on-exec covers the pipe, the log and the terminal alike. The copies dup2 makes at
        // descriptors 1 and 2 lack the flag, so those two survive execve and no stray write end
        // keeps the pipe open.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        int err = -1;
        if (errorTo == ErrorTo::file) {
            err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else {
            // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling
            // terminal. grantpt and unlockpt have to succeed before the other side can be opened
            // by its ptsname.
            terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0)
                throw std::runtime_error("no pseudo-terminal");
            err = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
            // Raw mode turns output processing off, so a newline arrives as written and not as a
            // carriage return and newline.
            termios raw{};
            ::tcgetattr(err, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(err, TCSANOW, &raw);
        }
        // This is the child's whole environment: a HARLUME_KEY or DISPLAY set where the tests run
        // does not reach it.
        std::vector<std::string> env = {"HOME=" + dir.mkdir("home").string(),
            "TMPDIR=" + dir.mkdir("tmp").string(), "PATH=/usr/bin:/bin"};
        args.insert(args.begin(), programPath());
        // The pointers lead into the strings of args and env, so neither vector may change from
        // here on. Building them before the fork leaves the child nothing but system calls, which
        // matters if another thread held the allocator's lock.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The 100 ms poll lets the deadline be checked again while the program is silent. If the
        // program exits early, read meets the end of the pipe and the loop stops with no full
        // line.
        while (!line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char c;
            if (::read(out[0], &c, 1) != 1)
                break;
            line += c;
        }
        ::close(out[0]);
        // 13 is the length of "HARLUME_PORT=", and atoi stops at the newline:
        // "HARLUME_PORT=40123\n" gives 40123. With any other line port_ stays 0.
        if (line.starts_with("HARLUME_PORT="))
            port_ = std::atoi(line.c_str() + 13);
    }
    ~ProgramLoggingToFile()
    {
        // The guard matters after a failed fork: kill with pid -1 would signal every process the
        // user may signal. waitpid then reaps the child so that no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0)
            ::close(terminal_);
    }
    // A copy would kill the same pid and close the same terminal a second time.
    ProgramLoggingToFile(const ProgramLoggingToFile&) = delete;
    ProgramLoggingToFile& operator=(const ProgramLoggingToFile&) = delete;

    int port() const { return port_; }

    // What the program wrote on its terminal until it holds the line with `text` or 20 s have passed.
    std::string terminalUntil(std::string_view text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // One read may end in the middle of a URL, so finding the text is not enough: the newline
        // after it shows that its line is complete.
        const auto lineIn = [&] {
            const std::size_t at = shown_.find(text);
            return at != std::string::npos && shown_.find('\n', at) != std::string::npos;
        };
        while (!lineIn() && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{terminal_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
            // On Linux, reading this side fails once the program's side is closed, so a program
            // that has exited ends the wait early.
            if (n <= 0)
                break;
            shown_.append(buffer, static_cast<std::size_t>(n));
        }
        return shown_;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int terminal_ = -1;
    // Grows over all calls of terminalUntil, so each call returns everything since start-up, even
    // after a timeout.
    std::string shown_;
};

const std::string secret = "a secret of the café 42";

TEST(AccessKeyProgram, StandardErrorInAFileNeverHoldsTheKey)
{
    const TempDir dir;
    const std::filesystem::path log = dir.path() / "harlume.log";
    ProgramLoggingToFile program(dir, log, {"-headless", "-addr", "127.0.0.1:0", "-key=" + secret});
    ASSERT_NE(program.port(), 0) << readFile(log);
    const int port = program.port();

    EXPECT_EQ(request(port, "GET", "/").status, 200);
    const Response refused = request(port, "GET", "/lanfile/list");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body,
        R"({"error":"key required","ok":false})"
        "\n");
    EXPECT_EQ(request(port, "GET", "/lanfile/list", {}, {"Authorization: Bearer " + secret}).status, 200);
    const Response traded = request(port, "POST", "/lanfile/key", secret, {"Content-Type: text/plain"});
    ASSERT_EQ(traded.status, 200);
    // Keeps the name=value pair and drops the attributes after the first semicolon, as a browser
    // does when it sends a cookie back.
    const std::string cookie = traded.header("Set-Cookie").substr(0, traded.header("Set-Cookie").find(';'));
    // Browsers share cookies between the ports of one host; the port in the name keeps two running
    // programs apart.
    EXPECT_TRUE(cookie.starts_with("harlume_access_" + std::to_string(port) + "=")) << cookie;
    EXPECT_EQ(request(port, "GET", "/lanfile/info", {}, {"Cookie: " + cookie}).status, 200);
    // Ten wrong keys: the address is refused, and that is logged, without any key.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(request(port, "POST", "/lanfile/key", secret + " " + std::to_string(i)).status, 401) << i;
    // The block goes by address and comes before the cookie is considered: the cookie that got 200
    // above now gets 429. Requests that should succeed must therefore precede the wrong keys.
    EXPECT_EQ(request(port, "GET", "/lanfile/list", {}, {"Cookie: " + cookie}).status, 429);
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("wrong keys from 127.0.0.1") != std::string::npos; }))
        << readFile(log);

    const std::string text = readFile(log);
    // The wrong keys were the right one plus a number, so this one word finds either kind in the
    // log.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << text;
    EXPECT_EQ(text.find("#key="), std::string::npos) << text;
    const std::string p = std::to_string(port);
    EXPECT_NE(text.find("[harlume] 本机 http://127.0.0.1:" + p + "/ ；手机同网 http://<本机IP>:" + p + "/\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("[harlume] a key is required"), std::string::npos) << text;
}

TEST(AccessKeyProgram, OnATerminalEveryUrlCarriesTheKeyAndAMadeKeyWorks)
{
    const TempDir dir;
    const std::string given = "key with / and space";
    const struct {
        const char* name;
        std::string option;
    } cases[] = {{"a given key", "-key=" + given}, {"a made key", "-key"}};
    for (const auto& c : cases) {
        ProgramLoggingToFile program(
            dir, dir.path() / "unused", {"-headless", "-addr", "127.0.0.1:0", c.option}, ErrorTo::terminal);
        ASSERT_NE(program.port(), 0) << c.name;
        const std::string p = std::to_string(program.port());
        // Waits for the second URL, the last on its line, so that both are there for the regex.
        const std::string shown = program.terminalUntil("http://<本机IP>:" + p + "/#key=");
        std::smatch line;
        ASSERT_TRUE(std::regex_search(shown, line,
            std::regex("本机 http://127\\.0\\.0\\.1:" + p + "/#key=(\\S+) ；手机同网 http://<本机IP>:" + p
                + "/#key=(\\S+)")))
            << c.name << ": " << shown;
        EXPECT_EQ(line[1], line[2]);
        EXPECT_EQ(shown.find("a key is required"), std::string::npos) << shown;
        std::string key = line[1];
        if (c.option == "-key") {
            // Seven groups of four from a 32-letter alphabet, 28 characters without the dashes.
            // The key is posted below with its dashes.
            EXPECT_TRUE(std::regex_match(key, std::regex("[A-Z2-7]{4}(-[A-Z2-7]{4}){6}"))) << key;
        } else {
            // Space becomes %20 and the slash %2F in the URL. The request body takes plain text,
            // so the key is posted unencoded.
            EXPECT_EQ(key, "key%20with%20%2F%20and%20space");
            key = given;
        }
        // The key as shown opens the program.
        EXPECT_EQ(request(program.port(), "POST", "/lanfile/key", key).status, 200) << c.name;
    }
}

TEST(AccessKeyProgram, KeysThatCannotWorkStopStartUp)
{
    // The hex escape ends before the u, which is no hex digit. A word starting with a to f there
    // would be swallowed into the escape.
    const std::map<std::string, std::string> noDisplay
        = {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}};
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // "fifteen chars" is 13 characters long, under the limit of 16. An empty "-key=" counts as
        // a given key that is too short, unlike a bare "-key", which asks for a made one.
        std::string message;
        bool portLine; // the window is tried after the port is bound
    } cases[] = {
        {"a made key, headless, no terminal", {"-headless", "-key"}, {},
            "give the key with -key=<text> or HARLUME_KEY", false},
        {"a made key, no window to show it", {"-key"}, noDisplay,
            "give the key with -key=<text> or HARLUME_KEY", true},
        {"a short given key", {"-headless", "-key=fifteen chars"}, {},
            "-key: a given key needs at least 16 characters", false},
        {"an empty given key", {"-headless", "-key="}, {}, "-key: a given key needs at least 16 characters",
            false},
        {"a short HARLUME_KEY", {"-headless"}, {{"HARLUME_KEY", "fifteen chars"}},
            "HARLUME_KEY: a given key needs at least 16 characters", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-addr", "127.0.0.1:0"});
        const Finished run = runProgram(args, c.env);
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out.starts_with("HARLUME_PORT="), c.portLine) << c.name << ": " << run.out;
    }
}

TEST(AccessKeyProgram, HarlumeKeyUnlessTheCommandLineGivesOne)
{
    // Both keys contain "the key", so the search of standard error at the end catches either.
    const std::string fromEnvironment = "the key of the service";
    const std::string fromCommandLine = "the key typed by hand";
    // The second case shows that a key on the command line replaces the one from the environment:
    // the latter is then refused.
    const struct {
        std::vector<std::string> args;
        std::string opens, refused;
    } cases[] = {
        {{}, fromEnvironment, fromCommandLine},
        {{"-key=" + fromCommandLine}, fromCommandLine, fromEnvironment},
    };
    for (const auto& c : cases) {
        ServerProcess server(c.args, {{"HARLUME_KEY", fromEnvironment}});
        EXPECT_EQ(request(server.port(), "GET", "/lanfile/list").status, 401);
        EXPECT_EQ(
            request(server.port(), "GET", "/lanfile/list", {}, {"Authorization: Bearer " + c.opens}).status,
            200);
        EXPECT_EQ(
            request(server.port(), "GET", "/lanfile/list", {}, {"Authorization: Bearer " + c.refused}).status,
            401);
        EXPECT_EQ(server.stderrText().find("the key"), std::string::npos);
    }
}

TEST(AccessKeyProgram, ChildProcessesDoNotInheritTheKey)
{
    // The folder dialog is a child process: a fake one that writes down its environment.
    const TempDir dir;
    const std::filesystem::path seen = dir.path() / "environment";
    // The script names env by its full path because PATH will hold nothing but this bin directory.
    // Its "/" stands for the folder picked.
    const std::filesystem::path zenity
        = dir.write("bin/zenity", "#!/bin/sh\n/usr/bin/env > '" + seen.string() + "'\necho /\n");
    std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);
    const std::string serviceKey = "the key of the service";
    ServerProcess server({}, {{"HARLUME_KEY", serviceKey}, {"PATH", (dir.path() / "bin").string()}});
    const Response picked
        = request(server.port(), "GET", "/lanfile/pick", {}, {"Authorization: Bearer " + serviceKey});
    EXPECT_EQ(picked.status, 200) << picked.body;
    // Without this check and the one for PATH=, a dialog that never ran or an empty file would
    // pass as an environment without the key.
    ASSERT_TRUE(std::filesystem::exists(seen));
    const std::string environment = readFile(seen);
    EXPECT_NE(environment.find("PATH="), std::string::npos) << environment;
    EXPECT_EQ(environment.find("HARLUME_KEY"), std::string::npos) << environment;
}

} // namespace
} // namespace harlume::test
