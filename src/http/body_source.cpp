/*
 * Provides the copying way of moving a body to a file and the reading of a small body into memory,
 * both built on the source's own read. Errors come back in the result rather than as exceptions,
 * next to the bytes that got through before them.
 */
#include "http/body_source.hpp"

#include "util/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace harlume::http {

BodySource::Moved BodySource::moveTo(int fd, std::size_t max, std::span<char> scratch)
{
    Moved moved;
    // One call does one read, so a caller loops until no bytes come. After a failed read n is 0,
    // and writeTo has nothing to do.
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
            // A write that takes nothing and reports no error becomes io_error; retrying it could
            // loop forever.
            moved.writeError = w < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            return;
        }
    }
}

SmallBody readSmallBody(BodySource& body, std::size_t limit)
{
    SmallBody out;
    std::array<char, 16384> piece{};
    for (;;) {
        // One byte past the limit tells a body that is too large from one that just fits.
        const std::size_t room = limit + 1 - out.text.size();
        // With a limit of 1024 and 1000 bytes held, room is 25; if all 25 arrive, the size is 1025
        // and the body is too large.
        const std::size_t n = body.read(std::span(piece).first(std::min(room, piece.size())), out.error);
        if (out.error) {
            out.end = SmallBody::End::brokeOff;
            return out;
        }
        if (n == 0)
            return out;
        out.text.append(piece.data(), n);
        if (out.text.size() > limit) {
            out.end = SmallBody::End::tooLarge;
            return out;
        }
    }
}

} // namespace harlume::http
