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
    writeTo(fd, scratch.first(n), moved);
    return moved;
}

void BodySource::writeTo(int fd, std::span<const char> bytes, Moved& moved)
{
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w > 0) {
            moved.bytes += static_cast<std::size_t>(w);
            bytes = bytes.subspan(static_cast<std::size_t>(w));
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            moved.writeError = w < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            return;
        }
    }
}

} // namespace harlume::http
