#include "filetransfer/archive_stream.hpp"

#include "util/log.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

namespace harlume::filetransfer {

namespace {

// The archive's own bytes and the files' contents pass through one buffer: each byte is read
// once, for its CRC and to be sent. Sending from the page cache with sendfile instead would read
// every byte twice, and on loopback costs a third more CPU per byte than this copy.
constexpr std::size_t bufferSize = 1 << 20;
// Files are read in steps small enough to stay in the processor's cache while their CRC is taken.
constexpr std::uint64_t readStep = 256 << 10;
// Deeper folders are left out: it bounds the open folders and keeps every name under the zip
// format's 64 KiB (segments are at most 255 bytes).
constexpr std::size_t depthLimit = 200;

zip::DosTime dosTimeOf(std::time_t when)
{
    std::tm t{};
    if (localtime_r(&when, &t) == nullptr)
        return {};
    return zip::dosTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

zip::Entry entryOf(std::string_view name, zip::EntryKind kind, const struct stat& info)
{
    return {.name = name,
        .kind = kind,
        .size = kind == zip::EntryKind::file ? static_cast<std::uint64_t>(info.st_size) : 0,
        .mode = static_cast<std::uint32_t>(info.st_mode & 07777),
        .modified = dosTimeOf(info.st_mtime)};
}

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// A listing of the open folder `fd`, which it takes over (closed on failure too).
Folder openListing(int fd)
{
    if (fd < 0)
        return Folder(nullptr, &::closedir);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
        ::close(fd);
    return Folder(dir, &::closedir);
}

} // namespace

ArchiveStream::ArchiveStream(Sink& sink)
    : sink_(sink)
    , buffer_(bufferSize)
{
}

bool ArchiveStream::flush()
{
    if (used_ == 0)
        return true;
    const bool taken = sink_.bytes(std::string_view(buffer_.data(), used_));
    used_ = 0;
    if (!taken)
        end_ = End::sinkFailed;
    return taken;
}

bool ArchiveStream::put(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (used_ == buffer_.size() && !flush())
            return false;
        const std::size_t take = std::min(bytes.size(), buffer_.size() - used_);
        std::copy_n(bytes.data(), take, buffer_.data() + used_);
        used_ += take;
        bytes.remove_prefix(take);
    }
    return true;
}

bool ArchiveStream::addFile(int dirfd, const std::string& name, const std::string& archiveName)
{
    // O_NONBLOCK: should the name have become a pipe since it was looked at, opening must not hang.
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info { };
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return true; // unreadable or gone: left out, as the listing leaves out what it cannot see
    if (!put(writer_.beginEntry(entryOf(archiveName, zip::EntryKind::file, info))))
        return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::uint32_t crc = 0;
    for (std::uint64_t offset = 0; offset < size;) {
        if (used_ == buffer_.size() && !flush())
            return false;
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>({size - offset, buffer_.size() - used_, readStep}));
        const ssize_t n = ::pread(fd.get(), buffer_.data() + used_, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            end_ = End::fileChanged; // shorter than it was, or unreadable midway
            return false;
        }
        crc = ::libdeflate_crc32(crc, buffer_.data() + used_, static_cast<std::size_t>(n));
        used_ += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    // A file that grew meanwhile would be cut short in the archive without a word.
    struct stat after { };
    if (::fstat(fd.get(), &after) != 0 || after.st_size != info.st_size) {
        end_ = End::fileChanged;
        return false;
    }
    return put(writer_.endFile(crc));
}

bool ArchiveStream::addFolder(int folder, const std::string& archiveName)
{
    struct stat info { };
    if (::fstat(folder, &info) != 0)
        return true;
    const std::string prefix = archiveName.ends_with('/') ? archiveName : archiveName + "/";
    if (!put(writer_.beginEntry(entryOf(prefix, zip::EntryKind::folder, info))))
        return false;
    return walk(folder, prefix);
}

bool ArchiveStream::walk(int folder, const std::string& prefix)
{
    struct Level {
        Folder listing;
        std::string prefix;
    };
    std::vector<Level> levels;
    if (Folder top = openListing(::fcntl(folder, F_DUPFD_CLOEXEC, 0)))
        levels.push_back({std::move(top), prefix});
    while (!levels.empty()) {
        Level& level = levels.back();
        errno = 0; // readdir tells its end from a failure only by errno
        const dirent* e = ::readdir(level.listing.get());
        if (e == nullptr) {
            // A read error ends the folder too: what was read is in.
            if (errno != 0)
                logOneLine("[harlume] archive: " + Error::fromErrno("read " + level.prefix).describe());
            levels.pop_back();
            continue;
        }
        const std::string name = e->d_name;
        if (name.starts_with('.'))
            continue; // dot-names, partial uploads among them, as the listing hides them
        const int at = ::dirfd(level.listing.get());
        struct stat info { };
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // vanished meanwhile
        const std::string archiveName = level.prefix + name;
        if (S_ISREG(info.st_mode)) {
            if (!addFile(at, name, archiveName))
                return false;
        } else if (S_ISDIR(info.st_mode) && levels.size() < depthLimit) {
            // A folder that cannot be read is in the archive, empty, as the listing shows it.
            Folder listing
                = openListing(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const std::string subPrefix = archiveName + "/";
            if (!put(writer_.beginEntry(entryOf(subPrefix, zip::EntryKind::folder, info))))
                return false;
            if (listing)
                levels.push_back({std::move(listing), subPrefix}); // `level` is not used past here
        }
    }
    return true;
}

bool ArchiveStream::add(int dirfd, const std::string& name, const std::string& archiveName)
{
    struct stat info { };
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (S_ISREG(info.st_mode))
        return addFile(dirfd, name, archiveName);
    if (!S_ISDIR(info.st_mode))
        return true;
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub)
        return true;
    return addFolder(sub.get(), archiveName);
}

bool ArchiveStream::finish()
{
    for (const std::string& block : writer_.finish())
        if (!put(block))
            return false;
    return flush();
}

} // namespace harlume::filetransfer
