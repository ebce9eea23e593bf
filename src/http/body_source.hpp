// A request body as a stream of bytes, pulled in pieces of the caller's size, and the reading of a
// small body whole. The connection loop implements it over the socket; tests implement it over
// strings. Used from the request's own thread, except `interrupt`.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <system_error>

namespace harlume::http {

class BodySource {
public:
    virtual ~BodySource() = default;

    // Fills the front of `buf` with the next bytes of the body and returns how many.
    // Returns 0 with no error once the body has ended regularly. On failure (the client
    // broke off, bad chunked framing) returns 0 and sets `ec`; later calls fail the same way.
    virtual std::size_t read(std::span<char> buf, std::error_code& ec) = 0;

    struct Moved {
        std::size_t bytes = 0; // on the file
        std::error_code readError; // as read() reports it
        std::error_code writeError; // the file refused bytes: those counted are on it
    };
    // Moves the next bytes of the body, at most `max` (> 0), to the file `fd` at its offset; no
    // bytes and no error at the body's end. This one reads them into `scratch` and writes them; a
    // source over a socket may have the kernel move them without the copy.
    virtual Moved moveTo(int fd, std::size_t max, std::span<char> scratch);

    // Makes a read in progress return at once, and it and every later read fail with
    // `operation_canceled`. The one call that may come from another thread; the caller must know
    // that the source still exists (its request is still in its handler).
    virtual void interrupt() = 0;

protected:
    // Writes `bytes` to the file `fd`, adding what reached it to `moved.bytes`, or sets
    // `moved.writeError`.
    static void writeTo(int fd, std::span<const char> bytes, Moved& moved);
};

// A body read whole up to a limit, or how far it got.
struct SmallBody {
    enum class End {
        whole, // `text` is the whole body
        tooLarge, // the body goes on past the limit: `text` is its first limit + 1 bytes
        brokeOff, // the source failed (`error`): `text` is what came before
    };
    End end = End::whole;
    std::string text;
    std::error_code error; // for brokeOff
};

// Reads `body` to its end when it holds at most `limit` bytes; never reads more than limit + 1.
SmallBody readSmallBody(BodySource& body, std::size_t limit);

} // namespace harlume::http
