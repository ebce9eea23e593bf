/*
 * Creates, fills and replaces files and folders, and answers questions about paths and free space.
 * TempFile and makeFolderWithRandomName both get their names from tryRandomNames;
 * writeFileAtomically builds on TempFile and writeAll, so an early return removes its temporary
 * file through the destructor. A path held by a TempFile means that the file is still to be
 * removed: a move hands that duty on, and keep() ends it.
 */
#include "util/files.hpp"

#include "util/clean_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>

namespace harlume {

std::error_code lastError()
{
    return {errno, std::system_category()};
}

// write may take only part of the data, so the loop goes on with what is left; empty data succeeds
// without a call. After a failure the part already written stays in the file.
Status writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("write");
        }
        // No progress without an error could repeat forever, so it is reported as a full device.
        if (n == 0)
            return Error(std::make_error_code(std::errc::no_space_on_device), "write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool isDirectory(const std::string& path)
{
    // A NUL inside the path would cut it short at c_str() and test another path.
    struct stat info { };
    return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0
        && S_ISDIR(info.st_mode);
}

namespace {

constexpr int maxTries = 10000;

// Calls `create` with fresh random names until it succeeds, and returns the name it took; fails
// for any reason other than a taken name, or after `maxTries` taken names.
template <class Create>
Result<std::string> tryRandomNames(
    std::string_view prefix, std::string_view suffix, const char* call, Create create)
{
    // One generator per thread, so calls need no lock.
    thread_local std::mt19937 random{std::random_device{}()};
    std::string path;
    for (int attempt = 0; attempt < maxTries; ++attempt) {
        path.assign(prefix);
        path += std::to_string(random());
        path += suffix;
        if (create(path))
            return path;
        // `create` must leave the errno of its failed call as it was, since this alone tells a
        // taken name from a real failure.
        if (errno != EEXIST)
            return Error::fromErrno(std::string(call) + " " + path);
    }
    return Error(std::make_error_code(std::errc::file_exists), std::string(call) + " " + path);
}

} // namespace

TempFile::TempFile(UniqueFd fd, std::string path)
    : fd_(std::move(fd))
    , path_(std::move(path))
{
}

// Emptying the source's path keeps its destructor from removing the file, which now belongs to
// this object.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_))
    , path_(std::exchange(other.path_, {}))
{
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    // Self-assignment would otherwise remove the file this object still holds.
    if (this != &other) {
        if (!path_.empty())
            ::unlink(path_.c_str());
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFile::~TempFile()
{
    fd_.reset();
    if (!path_.empty())
        ::unlink(path_.c_str());
}

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix, unsigned mode)
{
    UniqueFd fd;
    Result<std::string> path = tryRandomNames(prefix, suffix, "open", [&](const std::string& name) {
        // O_EXCL fails with EEXIST on a taken name, a symbolic link included, so no existing file
        // is opened.
        fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
        return static_cast<bool>(fd);
    });
    if (!path)
        return path.error();
    return TempFile(std::move(fd), std::move(path).value());
}

Status TempFile::close()
{
    if (fd_ && fd_.close() != 0)
        return Error::fromErrno("close " + path_);
    return {};
}

Result<std::string> makeFolderWithRandomName(std::string_view prefix, unsigned mode)
{
    return tryRandomNames(prefix, {}, "mkdir",
        [&](const std::string& name) { return ::mkdir(name.c_str(), static_cast<mode_t>(mode)) == 0; });
}

void makeDirectories(const std::string& path, unsigned mode)
{
    // Each prefix ending before a "/" is a parent; make them in order, then the path itself.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), static_cast<mode_t>(mode));
    ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

std::string dataDir()
{
    const char* home = std::getenv("HOME");
    const std::string base = home != nullptr && *home != '\0' ? home : ".";
    std::string dir = cleanPath(base + "/.harlume");
    makeDirectories(dir, 0755);
    return dir;
}

std::string tempDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Status writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode)
{
    struct stat existing { };
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                             : static_cast<mode_t>(newFileMode);
    // The name extends `path`, so both lie in one folder and the rename does not cross file
    // systems; 0600 keeps the file private until fchmod sets the final mode, which the umask does
    // not narrow.
    Result<TempFile> tmp = TempFile::create(path + ".tmp-", {}, 0600);
    if (!tmp)
        return tmp.error();
    // A mode that cannot be kept is no reason to lose the content.
    (void)::fchmod(tmp->fd(), mode);
    // writeAll knows no name, so its cause gets a context with the path.
    if (Status written = writeAll(tmp->fd(), content); !written)
        return Error(written.error().code(), "write " + tmp->path());
    if (Status closed = tmp->close(); !closed)
        return closed;
    if (::rename(tmp->path().c_str(), path.c_str()) != 0)
        return Error::fromErrno("rename " + tmp->path() + " to " + path);
    // The temporary name is free again after the rename; without this the destructor would unlink
    // it, perhaps another writer's new file.
    tmp->keep();
    return {};
}

std::optional<std::int64_t> availableBytes(const std::string& dir)
{
    struct statvfs fs { };
    if (dir.empty() || dir.find('\0') != std::string::npos || ::statvfs(dir.c_str(), &fs) != 0)
        return std::nullopt;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t unit = fs.f_frsize == 0 ? 1 : fs.f_frsize;
    // With 4096-byte units the cap applies from 2^51 units on.
    if (fs.f_bavail > most / unit)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(fs.f_bavail * unit);
}

} // namespace harlume
