// A request body as a stream of bytes, pulled in pieces of the caller's size.
// The connection loop implements it over the socket; tests implement it over strings.
// Used from the request's own thread, except `interrupt`.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

namespace harlume::http {

class BodySource {
public:
    virtual ~BodySource() = default;

    // Fills the front of `buf` with the next bytes of the body and returns how many.
    // Returns 0 with no error once the body has ended regularly. On failure (the client
    // broke off, bad chunked framing) returns 0 and sets `ec`; later calls fail the same way.
    virtual std::size_t read(std::span<char> buf, std::error_code& ec) = 0;

    // Makes a read in progress return at once, and it and every later read fail with
    // `operation_canceled`. The one call that may come from another thread; the caller must know
    // that the source still exists (its request is still in its handler).
    virtual void interrupt() = 0;
};

} // namespace harlume::http
