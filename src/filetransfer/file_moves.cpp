#include "filetransfer/file_moves.hpp"

#include "filetransfer/paths.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    std::vector<char> buffer(256 * 1024);
    Status copied;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            copied = Error::fromErrno("read " + src);
        if (n <= 0)
            break;
        if (Status wrote = writeAll(out.get(), {buffer.data(), static_cast<std::size_t>(n)}); !wrote) {
            copied = Error(wrote.error().code(), "write " + dst);
            break;
        }
    }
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

} // namespace harlume::filetransfer
