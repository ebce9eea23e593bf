// The access key on the real program: what start-up writes when standard error is a file (the key
// nowhere in it), the ways -key and HARLUME_KEY refuse to start, and HARLUME_KEY at work.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace harlume::test {
namespace {

using namespace std::chrono_literals;

// The program with standard error in the file `log` and its own HOME and TMPDIR; the port read
// from its first line; killed by its pid at the end.
class ProgramLoggingToFile {
public:
    ProgramLoggingToFile(const TempDir& dir, const std::filesystem::path& log, std::vector<std::string> args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> env = {"HOME=" + dir.mkdir("home").string(),
            "TMPDIR=" + dir.mkdir("tmp").string(), "PATH=/usr/bin:/bin"};
        args.insert(args.begin(), programPath());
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
        if (line.starts_with("HARLUME_PORT="))
            port_ = std::atoi(line.c_str() + 13);
    }
    ~ProgramLoggingToFile()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramLoggingToFile(const ProgramLoggingToFile&) = delete;
    ProgramLoggingToFile& operator=(const ProgramLoggingToFile&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

const std::string key = "a secret of the café 42";

TEST(AccessKeyProgram, StandardErrorInAFileNeverHoldsTheKey)
{
    const TempDir dir;
    const std::filesystem::path log = dir.path() / "harlume.log";
    ProgramLoggingToFile program(dir, log, {"-headless", "-addr", "127.0.0.1:0", "-key=" + key});
    ASSERT_NE(program.port(), 0) << readFile(log);
    const int port = program.port();

    EXPECT_EQ(request(port, "GET", "/").status, 200);
    const Response refused = request(port, "GET", "/lanfile/list");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "key required\n");
    EXPECT_EQ(request(port, "GET", "/lanfile/list", {}, {"Authorization: Bearer " + key}).status, 200);
    const Response traded = request(port, "POST", "/lanfile/key", key, {"Content-Type: text/plain"});
    ASSERT_EQ(traded.status, 200);
    const std::string cookie = traded.header("Set-Cookie").substr(0, traded.header("Set-Cookie").find(';'));
    EXPECT_EQ(request(port, "GET", "/lanfile/info", {}, {"Cookie: " + cookie}).status, 200);
    // Ten wrong keys: the address is refused, and that is logged, without any key.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(request(port, "POST", "/lanfile/key", key + " " + std::to_string(i)).status, 401) << i;
    EXPECT_EQ(request(port, "GET", "/lanfile/list", {}, {"Cookie: " + cookie}).status, 429);
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("wrong keys from 127.0.0.1") != std::string::npos; }))
        << readFile(log);

    const std::string text = readFile(log);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << text;
    EXPECT_EQ(text.find("#key="), std::string::npos) << text;
    const std::string p = std::to_string(port);
    EXPECT_NE(text.find("[harlume] 本机 http://127.0.0.1:" + p + "/ ；手机同网 http://<本机IP>:" + p + "/\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("[harlume] a key is required"), std::string::npos) << text;
}

TEST(AccessKeyProgram, KeysThatCannotWorkStopStartUp)
{
    const std::map<std::string, std::string> noDisplay
        = {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}};
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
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
    const std::string fromEnvironment = "the key of the service";
    const std::string fromCommandLine = "the key typed by hand";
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

} // namespace
} // namespace harlume::test
