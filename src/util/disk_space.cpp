/*
 * Asks statvfs for the blocks free to ordinary users and turns them into bytes, capped at the
 * largest int64_t.
 */
#include "util/disk_space.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace harlume {

std::optional<std::int64_t> availableBytes(const std::string& dir)
{
    struct statvfs fs { };
    if (dir.empty() || dir.find('\0') != std::string::npos || ::statvfs(dir.c_str(), &fs) != 0)
        return std::nullopt;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t unit = fs.f_frsize == 0 ? 1 : fs.f_frsize;
    // Dividing first finds an overflow before the product below could wrap.
    if (fs.f_bavail > most / unit)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(fs.f_bavail * unit);
}

} // namespace harlume
