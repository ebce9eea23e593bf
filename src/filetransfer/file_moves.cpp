#include "filetransfer/file_moves.hpp"

#include "filetransfer/paths.hpp"
#include "util/system_error.hpp"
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
    struct stat info { };
    if (folder.empty() || folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &info) != 0
        || !S_ISDIR(info.st_mode))
        return top;
    return folder;
}

std::error_code copyFileThenRemove(const std::string& src, const std::string& dst)
{
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return lastError();
    UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out)
        return lastError();
    std::vector<char> buffer(256 * 1024);
    std::error_code ec;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ec = lastError();
        if (n <= 0)
            break;
        if ((ec = writeAll(out.get(), {buffer.data(), static_cast<std::size_t>(n)})))
            break;
    }
    out.close(); // a failure to close is ignored, as for every other written file
    if (ec) {
        ::unlink(dst.c_str());
        return ec;
    }
    ::unlink(src.c_str());
    return {};
}

std::error_code moveIntoPlace(const std::string& tmp, const std::string& dir, const std::string& name)
{
    const std::error_code noFreeName = std::make_error_code(std::errc::file_exists);
    // Each round picks the next free name; a name that another request takes between the check
    // and the move is refused by the move itself and costs one more round.
    for (int round = 0; round < 1000; ++round) {
        const auto dest = uniquePath(dir, name);
        if (!dest)
            return noFreeName;
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest->c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST) {
            // The no-replace move refuses a dangling link, though the search took it as free.
            if (isDanglingLink(*dest) && replaceDanglingLink(tmp, *dest))
                return {};
            continue;
        }
        // Another file system, or one without no-replace renames: copy into a new file instead.
        const std::error_code ec = copyFileThenRemove(tmp, *dest);
        if (ec != std::errc::file_exists)
            return ec;
    }
    return noFreeName;
}

} // namespace harlume::filetransfer
