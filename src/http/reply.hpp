// The reply a handler writes: status, headers, then either a whole body or a file streamed
// from a descriptor. The connection loop owns the byte sink and finishes the reply after the
// handler returns. Used on the connection's own thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace harlume::http {

// Where a reply's bytes go: the socket in the server, a string in tests.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Writes `head`, then `body`. False when the peer can no longer be written to.
    virtual bool write(std::string_view head, std::string_view body) = 0;
    // Writes `head`, then up to `length` bytes of `fd` from its current offset. Returns the
    // number of file bytes written; fewer than `length` when the file ended early (no error)
    // or writing failed (`ec` set).
    virtual std::int64_t writeFile(std::string_view head, int fd, std::int64_t length, std::error_code& ec)
        = 0;
};

enum class Method { other, head };

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), for the Date header that
// every reply carries.
std::string httpDate();
// `when` as an HTTP date.
std::string httpDate(std::time_t when);

class Reply {
public:
    Reply(ReplySink& sink, Method method)
        : sink_(sink)
        , headOnly_(method == Method::head)
    {
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() = default;

    void setStatus(unsigned code) { status_ = code; }
    unsigned status() const { return status_; }

    // Sets `name` to `value`, replacing every earlier value.
    void setHeader(std::string_view name, std::string_view value);
    void removeHeader(std::string_view name);
    // The value of `name`; "" when unset.
    std::string_view header(std::string_view name) const;

    // Sends status, headers and the whole `body` (Content-Length is set to its size, except on a
    // 204, which must stay empty; a HEAD request gets the headers alone). A reply is sent once; later sends
    // are ignored.
    void send(std::string_view body);

    // Sends status and headers, then `length` bytes of the open file `fd` from its current
    // offset, never more. The caller sets Content-Length. Returns the file bytes sent. A short
    // count means the file was not delivered whole; `ec` tells a write failure from a file that
    // shrank. A HEAD request gets the headers alone, and the count 0 with `ec` set, since no
    // file was delivered.
    std::int64_t sendFile(int fd, std::int64_t length, std::error_code& ec);

    // Starts a body whose length is not known ahead: sends status and headers without a
    // Content-Length, the body to come in chunks (for a client that cannot take chunks, plain up to
    // the connection's close). False when nothing more is to be written: a HEAD request, or a peer
    // that can no longer be written to.
    bool beginStream();
    // Sends the next bytes of a body begun with beginStream. False when the peer is gone.
    bool streamPiece(std::string_view bytes);
    // Ends the streamed body. A stream begun and never ended leaves the reply broken, so the
    // connection closes and the client sees the body cut short.
    bool endStream();
    // Whether the client reads chunked bodies (HTTP/1.1 does); set by the connection loop.
    void allowChunks(bool allowed) { chunks_ = allowed; }

    // Asks for "Connection: close"; the connection loop decides this before anything is sent.
    void closeAfter() { close_ = true; }
    bool closing() const { return close_; }
    bool sent() const { return sent_; }
    // True once the body on the wire is shorter than announced, or writing failed.
    bool broken() const { return broken_ || (streaming_ && !streamEnded_); }

private:
    std::string head() const;

    ReplySink& sink_;
    bool headOnly_;
    unsigned status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool close_ = false;
    bool sent_ = false;
    bool broken_ = false;
    bool chunks_ = true;
    bool streaming_ = false;
    bool streamEnded_ = false;
    bool chunkOpen_ = false; // a chunk's closing line break is still to be written
};

} // namespace harlume::http
