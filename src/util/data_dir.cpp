/*
 * Finds and creates the program's folders and replaces files whole. dataDir builds its path from
 * HOME and makes the folders on each call; writeFileAtomically fills a temporary file beside the
 * target, then renames it over the target.
 */
#include "util/data_dir.hpp"

#include "util/clean_path.hpp"
#include "util/system_error.hpp"
#include "util/unique_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace harlume {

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
    // A HOME of "/home/u/" gives "/home/u/.harlume"; without one the result is ".harlume".
    std::string dir = cleanPath(base + "/.harlume");
    makeDirectories(dir, 0755);
    return dir;
}

std::string tempDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::error_code writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode)
{
    struct stat existing { };
    // Only the permission, set-id and sticky bits of an existing file are carried over; its file
    // type is masked off.
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                             : static_cast<mode_t>(newFileMode);
    std::string tmp;
    std::error_code ec;
    UniqueFd fd = createFileWithRandomName(path + ".tmp-", {}, 0600, tmp, ec);
    if (!fd)
        return ec;
    // A mode that cannot be kept is no reason to lose the content.
    (void)::fchmod(fd.get(), mode);
    ec = writeAll(fd.get(), content);
    // A delayed write error may show only at close, so it counts too; an earlier error is kept.
    if (fd.close() != 0 && !ec)
        ec = lastError();
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0)
        ec = lastError();
    if (ec)
        ::unlink(tmp.c_str());
    return ec;
}

} // namespace harlume
