#include "util/data_dir.hpp"

#include "util/clean_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>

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
    std::string dir = cleanPath(base + "/.harlume");
    makeDirectories(dir, 0755);
    return dir;
}

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode)
{
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                              : static_cast<mode_t>(newFileMode);
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path + ".tmp-" + std::to_string(random() % 1000000000u);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // A mode that cannot be kept is no reason to lose the content.
    (void)::fchmod(fd, mode);
    bool ok = true;
    std::string_view rest = content;
    while (ok && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

} // namespace harlume
