#include "pickfile/child_process.hpp"

#include "util/files.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

namespace harlume::pickfile {

namespace {

using Clock = std::chrono::steady_clock;

// A folder path is short; this only keeps a runaway program from filling memory.
constexpr std::size_t outputLimit = 1 << 20;
// How often the wait looks at the child while its output stays quiet.
constexpr auto exitCheckInterval = std::chrono::milliseconds(50);

bool isExecutableFile(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0
        && ::access(path.c_str(), X_OK) == 0;
}

// A close-on-exec pipe, so that children started meanwhile by other threads do not keep it open.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
#else
    if (::pipe(fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Moves `fd` above the standard descriptors, so that setting up 0-2 in the child never
// overwrites it (they may be closed in this process).
UniqueFd aboveStdio(UniqueFd fd)
{
    if (fd.get() > STDERR_FILENO)
        return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const char* path, char* const* argv, int devNull, int out, int maxFd)
{
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl { };
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr); // the server ignores it; the helper should not

    if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0
        || ::dup2(devNull, STDERR_FILENO) < 0)
        ::_exit(127);
        // Sockets and files of other requests stay with the server.
#if defined(__linux__)
    (void)maxFd; // needed only where close_range is missing
    ::close_range(STDERR_FILENO + 1, ~0u, 0);
#else
    for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd)
        ::close(fd);
#endif
    ::execve(path, argv, environ);
    ::_exit(127);
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, exitCheckInterval.count()));
}

// Reads what is ready on `fd` without blocking; false once the pipe reached end of file.
bool readReady(int fd, std::string& out, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, waitMs);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    const std::size_t room = outputLimit - std::min(outputLimit, out.size());
    out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
}

pid_t waitNoHang(pid_t pid, int& status)
{
    pid_t r = 0;
    do
        r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r;
}

void waitBlocking(pid_t pid, int& status)
{
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace

std::error_code make_error_code(RunError e)
{
    static const struct : std::error_category {
        const char* name() const noexcept override { return "run"; }
        std::string message(int) const override { return "executable file not found in $PATH"; }
    } category;
    return {static_cast<int>(e), category};
}

Result<std::string> findOnPath(const std::string& name)
{
    const auto notFound = [&name] { return Error(RunError::notOnPath, "\"" + name + "\""); };
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name))
            return name;
        return notFound();
    }
    const char* env = std::getenv("PATH");
    const std::string_view path = env != nullptr ? env : "/usr/local/bin:/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t colon = path.find(':', start);
        const std::string_view dir
            = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return notFound();
        start = colon + 1;
    }
}

namespace {

// A started child: its id and the read end of the pipe that is its standard output.
struct Child {
    pid_t pid;
    UniqueFd output;
};

// Starts `path` with `argv`, its standard output into a pipe and everything else on /dev/null.
Result<Child> startChild(const std::string& path, const std::vector<std::string>& argv)
{
    UniqueFd readEnd;
    UniqueFd writeEnd;
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull)
        return Error::fromErrno("open /dev/null");
    if (!makePipe(readEnd, writeEnd))
        return Error::fromErrno("pipe");
    devNull = aboveStdio(std::move(devNull));
    writeEnd = aboveStdio(std::move(writeEnd));
    if (!devNull || !writeEnd)
        return Error::fromErrno("fcntl F_DUPFD_CLOEXEC");

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int maxFd = static_cast<int>(::sysconf(_SC_OPEN_MAX));

    const pid_t pid = ::fork();
    if (pid < 0)
        return Error::fromErrno("fork");
    if (pid == 0)
        execChild(path.c_str(), args.data(), devNull.get(), writeEnd.get(), maxFd);
    return Child{pid, std::move(readEnd)};
}

// Reads the child's output until it is gone, or kills it at `deadline`. The output pipe alone is
// no sign that the child is gone, since the child may close it early or hand it to a process of
// its own.
Run awaitChild(const Child& child, Clock::time_point deadline)
{
    Run result;
    int status = 0;
    bool pipeOpen = true;
    for (;;) {
        if (waitNoHang(child.pid, status) == child.pid) {
            while (pipeOpen && Clock::now() < deadline && result.out.size() < outputLimit) {
                const std::size_t before = result.out.size();
                pipeOpen = readReady(child.output.get(), result.out, 0);
                if (result.out.size() == before)
                    break;
            }
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(child.pid, SIGKILL);
            waitBlocking(child.pid, status);
            result.killed = true;
            return result;
        }
        if (pipeOpen)
            pipeOpen = readReady(child.output.get(), result.out, remainingMs(deadline));
        else
            ::poll(nullptr, 0, remainingMs(deadline));
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else
        result.killed = true;
    return result;
}

} // namespace

Result<Run> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    if (argv.empty())
        return Error(std::make_error_code(std::errc::invalid_argument), "exec: empty command");
    const auto deadline = Clock::now() + limit;
    const Result<std::string> found = findOnPath(argv[0]);
    if (!found)
        return Error(found.error().code(), "exec: " + found.error().context());
    const Result<Child> child = startChild(*found, argv);
    if (!child)
        return child.error();
    return awaitChild(*child, deadline);
}

} // namespace harlume::pickfile
