#include "http/body_source.hpp"

#include "util/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace harlume::http {

BodySource::Moved BodySource::moveTo(int fd, std::size_t max, std::span<char> scratch)
{
    Moved moved;
    const std::size_t n = read(scratch.first(std::min(max, scratch.size())), moved.readError);
    while (moved.bytes < n) {
        const ssize_t w = ::write(fd, scratch.data() + moved.bytes, n - moved.bytes);
        if (w > 0) {
            moved.bytes += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            moved.writeError = w < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            break;
        }
    }
    return moved;
}

} // namespace harlume::http
