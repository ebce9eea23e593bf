/*
 * Starts programs as child processes with their output on pipes, and either collects everything
 * until they end or keeps a server running beside the test. Both ways go through spawn, which
 * builds the arguments and environment, forks and hands back the process id with the two read
 * ends. runProgram and runTool pass these to finish, which reads, reaps and closes. ServerProcess
 * reads standard output only until the port line, then holds the process id and the standard error
 * pipe until stop, gathering error text in err_ along the way.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace harlume::test {

namespace {

using Clock = std::chrono::steady_clock;

// `out` and `err` are the parent's read ends; whoever receives a Child has to close them and reap
// `pid`.
struct Child {
    int pid = -1;
    int out = -1;
    int err = -1;
};

// Starts `program` (looked up on PATH unless it has a slash) with `args` after it.
Child spawn(const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const std::optional<DescriptorLimits>& limits = {})
{
    // Close-on-exec keeps these descriptors out of the programs started here; a stray copy of a
    // write end would hold back end of file.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Entries of `env` win over inherited ones, and the marker value drops the name from the
    // merged map.
    for (const auto& [k, v] : env) {
        if (v == "\x01unset")
            merged.erase(k);
        else
            merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged)
        envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete, since its growth would move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    argStrings.insert(argStrings.begin(), program);
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The argument and environment arrays are built before the fork, so the child has no need to
    // allocate, which could hang if another thread held the heap's lock.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // Copies made by dup2 lose close-on-exec and so survive the exec. _exit skips the parent's
    // exit handlers and buffered output; 126 reports that the limits could not be set, 127 that
    // the program could not be started.
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (limits) {
            const rlimit files{static_cast<rlim_t>(limits->soft), static_cast<rlim_t>(limits->hard)};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
                ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent has given up its write ends by now, otherwise its reads would never see end of
    // file.
    return {pid, outPipe[0], errPipe[0]};
}

// Reads what is available on `fd` within `wait`; false at end of file.
bool readSome(int fd, std::string& into, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout counts as still open, so true does not mean that bytes were added; callers look at
    // `into` or at their own deadline.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

} // namespace

std::string programPath()
{
    // A variable that is set but empty counts as not set.
    if (const char* p = std::getenv("HARLUME_BINARY"); p != nullptr && *p != '\0')
        return p;
    return std::string(HARLUME_SOURCE_DIR) + "/build/harlume";
}

namespace {

// Reads both pipes in turn, so that a child filling one of them does not block while the other is
// being waited on. Once both have reached end of file the child is reaped for its status; if the
// deadline comes first it is killed, and what was read so far is kept.
Finished finish(const Child& child, std::chrono::milliseconds limit)
{
    Finished result;
    const auto deadline = Clock::now() + limit;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        pollfd fds[2] = {{outOpen ? child.out : -1, POLLIN, 0}, {errOpen ? child.err : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0)
            continue;
        char buf[4096];
        // POLLHUP can come without POLLIN once the writer is gone; the read then returns 0 and
        // closes this stream.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::read(child.out, buf, sizeof buf);
            if (n <= 0)
                outOpen = false;
            else
                result.out.append(buf, static_cast<std::size_t>(n));
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::read(child.err, buf, sizeof buf);
            if (n <= 0)
                errOpen = false;
            else
                result.err.append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    if (outOpen || errOpen) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
        result.status = -1;
    } else {
        ::waitpid(child.pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(child.out);
    ::close(child.err);
    return result;
}

} // namespace

Finished runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    std::chrono::milliseconds limit)
{
    return finish(spawn(programPath(), args, env), limit);
}

Finished runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    std::chrono::milliseconds limit)
{
    // The program's name is left out because spawn puts it back in front.
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    return finish(spawn(argv.at(0), args, env), limit);
}

ServerProcess::ServerProcess(std::vector<std::string> extraArgs, std::map<std::string, std::string> env,
    Mode mode, std::optional<DescriptorLimits> limits)
{
    home_ = scratch_.mkdir("home").string();
    tmpdir_ = scratch_.mkdir("tmp").string();
    // try_emplace leaves the caller's own values alone.
    env.try_emplace("HOME", home_);
    env.try_emplace("TMPDIR", tmpdir_);
    if (env["HOME"] != "\x01unset")
        home_ = env["HOME"];
    tmpdir_ = env["TMPDIR"];
    std::vector<std::string> args = {"-addr", "127.0.0.1:0"};
    if (mode == Mode::headless)
        args.insert(args.begin(), "-headless");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const Child child = spawn(programPath(), args, env, limits);
    pid_ = child.pid;
    errFd_ = child.err;

    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool open = true;
    while (open && out.find('\n') == std::string::npos && Clock::now() < deadline)
        open = readSome(child.out, out, std::chrono::milliseconds(50));
    ::close(child.out);
    const std::string prefix = "HARLUME_PORT=";
    // rfind from position 0 matches only at the very start. For "HARLUME_PORT=40123\n", atoi below
    // begins after the 13 characters of the prefix and stops at the newline, giving 40123.
    if (out.rfind(prefix, 0) != 0 || out.find('\n') == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child is ended here; stop
        // also moves the remaining error text into err_ for the message.
        stop();
        throw std::runtime_error("no port line from the program; stdout: " + out + " stderr: " + err_);
    }
    port_ = std::atoi(out.c_str() + prefix.size());
}

ServerProcess::~ServerProcess()
{
    // Runs before the members are destroyed, so the process is gone when scratch_ removes its
    // folders.
    stop();
}

std::string ServerProcess::stderrText(std::chrono::milliseconds settle)
{
    if (errFd_ >= 0) {
        const auto deadline = Clock::now() + settle;
        // Tries at least one read even with a `settle` of 0, which may then take up to 20 ms.
        do {
            if (!readSome(errFd_, err_, std::chrono::milliseconds(20)))
                break;
        } while (Clock::now() < deadline);
    }
    return err_;
}

std::string ServerProcess::stderrUntil(std::string_view text, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Searches all text gathered so far, so a match that came earlier or was split between two
    // reads is found.
    while (errFd_ >= 0 && err_.find(text) == std::string::npos && Clock::now() < deadline) {
        if (!readSome(errFd_, err_, std::chrono::milliseconds(20)))
            break;
    }
    return err_;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. Once it is reaped, pid_ is cleared so that stop
        // cannot signal an id the system has given to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        ::usleep(20'000);
    }
}

void ServerProcess::stop()
{
    // Each half clears its own member, so a second call does nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (errFd_ >= 0) {
        std::string rest;
        // With no wait, readSome returns true and adds nothing when the pipe is empty, so an empty
        // `rest` ends the loop as well as end of file does.
        while (readSome(errFd_, rest, std::chrono::milliseconds(0)) && !rest.empty()) {
            err_ += rest;
            rest.clear();
        }
        ::close(errFd_);
        errFd_ = -1;
    }
}

} // namespace harlume::test
