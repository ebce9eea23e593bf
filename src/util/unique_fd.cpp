/*
 * Writes a buffer to a descriptor in full, repeating after short or interrupted writes, and stops
 * at the first other error.
 */
#include "util/unique_fd.hpp"

#include "util/system_error.hpp"

#include <cerrno>

namespace harlume {

std::error_code writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        // Without this, a write that moves nothing would be repeated forever.
        if (n == 0)
            return std::make_error_code(std::errc::no_space_on_device);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace harlume
