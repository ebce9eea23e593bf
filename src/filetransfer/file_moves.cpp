#include "filetransfer/file_moves.hpp"

#include "filetransfer/paths.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <chrono>
#include <vector>

namespace harlume::filetransfer {

namespace {

// A symbolic link that leads nowhere: its name counts as free.
bool isDanglingLink(const std::string& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return false;
    return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Swaps `tmp` with the dangling link at `dest` and deletes the link. Each side of the swap is
// atomic and `tmp` is this request's own name, so a file that another request moved to `dest`
// meanwhile is put back, never deleted. False when the swap is impossible (another file system)
// or `dest` no longer held a dangling link.
bool replaceDanglingLink(const std::string& tmp, const std::string& dest)
{
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    if (isDanglingLink(tmp)) {
        ::unlink(tmp.c_str());
        return true;
    }
    ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE);
    return false;
}

bool isDanglingLinkAt(int dirfd, const std::string& name)
{
    struct stat info { };
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
        return false;
    return ::fstatat(dirfd, name.c_str(), &info, 0) != 0 && errno == ENOENT;
}

// replaceDanglingLink for a destination in an open folder.
bool replaceDanglingLinkAt(const std::string& tmp, int dirfd, const std::string& name)
{
    if (::renameat2(AT_FDCWD, tmp.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    if (isDanglingLink(tmp)) {
        ::unlink(tmp.c_str());
        return true;
    }
    ::renameat2(AT_FDCWD, tmp.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE);
    return false;
}

// Copies the open `in` into the open `out`.
Status copyBytes(int in, int out)
{
    std::vector<char> buffer(std::size_t{256} * 1024);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno("read");
        if (n == 0)
            return {};
        if (Status wrote = writeAll(out, {buffer.data(), static_cast<std::size_t>(n)}); !wrote)
            return wrote;
    }
}

} // namespace

std::string uploadFolder(const std::string& root, const std::string& target)
{
    const std::string top = absolutePath(root).value_or(root);
    const std::string folder = resolveWithin(root, target);
    return isDirectory(folder) ? folder : top;
}

Status copyFileThenRemove(const std::string& src, const std::string& dst)
{
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return Error::fromErrno("open " + src);
    UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out)
        return Error::fromErrno("open " + dst);
    Status copied = copyBytes(in.get(), out.get());
    out.close(); // a failure to close is ignored, as for every other written file
    if (!copied) {
        ::unlink(dst.c_str());
        return copied;
    }
    ::unlink(src.c_str());
    return {};
}

Status moveIntoPlace(const std::string& tmp, const std::string& dir, const std::string& name)
{
    // Each round picks the next free name; a name that another request takes between the check
    // and the move is refused by the move itself and costs one more round.
    for (int round = 0; round < 1000; ++round) {
        const Result<std::string> dest = uniquePath(dir, name);
        if (!dest)
            return dest.error();
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest->c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST) {
            // The no-replace move refuses a dangling link, though the search took it as free.
            if (isDanglingLink(*dest) && replaceDanglingLink(tmp, *dest))
                return {};
            continue;
        }
        // Another file system, or one without no-replace renames: copy into a new file instead.
        Status copied = copyFileThenRemove(tmp, *dest);
        if (copied || copied.error().code() != std::errc::file_exists)
            return copied;
    }
    return Error(std::make_error_code(std::errc::file_exists), "free name for " + name + " in " + dir);
}

Status moveIntoFolder(const std::string& tmp, int dirfd, const std::string& name)
{
    const UniqueSearchLimits limits;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.maxMillis);
    for (std::uint64_t n = 0; n < limits.maxQueries; ++n) {
        if (n > 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        const std::string candidate = numberedName(name, n);
        struct stat info { };
        // Taken as uniquePath takes it: links followed, so a dangling one counts as free.
        if (::fstatat(dirfd, candidate.c_str(), &info, 0) == 0)
            continue;
        if (errno != ENOENT)
            return Error::fromErrno("stat " + candidate);
        if (::renameat2(AT_FDCWD, tmp.c_str(), dirfd, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST) {
            if (isDanglingLinkAt(dirfd, candidate) && replaceDanglingLinkAt(tmp, dirfd, candidate))
                return {};
            continue;
        }
        // Another file system: copy into a new file that no link can redirect.
        UniqueFd in(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in)
            return Error::fromErrno("open " + tmp);
        UniqueFd out(
            ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out && errno == EEXIST)
            continue;
        if (!out)
            return Error::fromErrno("open " + candidate);
        Status copied = copyBytes(in.get(), out.get());
        out.close();
        if (!copied) {
            ::unlinkat(dirfd, candidate.c_str(), 0);
            return copied;
        }
        ::unlink(tmp.c_str());
        return {};
    }
    return Error(std::make_error_code(std::errc::file_exists), "free name for " + name);
}

} // namespace harlume::filetransfer
