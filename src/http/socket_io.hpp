// Blocking reads and writes on one accepted socket that never wait forever on a peer that has
// vanished, and reads that can also be bounded in time (the lingering read after an early reply).
// Used by the connection loop and its request body, on the connection's own thread.
#pragma once

#include "http/reply.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace harlume::http {

// Reads from a connected socket for the connection loop and Beast's parser (a SyncReadStream).
class SocketReader {
public:
    using Clock = std::chrono::steady_clock;

    explicit SocketReader(int fd)
        : fd_(fd)
    {
    }

    // Until `unlimited`, reads fail with `timed_out` once `total` has passed from now, or `idle`
    // has passed without a byte.
    void limit(Clock::duration total, Clock::duration idle);
    void unlimited() { limit_.reset(); }

    // Reads what has arrived, up to `size` bytes, waiting for at least one. The peer's regular
    // end is `boost::asio::error::eof`; a vanished peer or a passed limit is `timed_out`.
    std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec);
    // The same, the bytes moved by the kernel into the empty pipe `pipe` instead of copied out. A
    // limit is looked at between waits of up to `peerCheckPeriod`.
    std::size_t spliceSome(int pipe, std::size_t size, boost::system::error_code& ec);

    template <class Buffers> std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec)
    {
        for (const boost::asio::mutable_buffer b : boost::beast::buffers_range_ref(buffers)) {
            if (b.size() > 0)
                return readSome(static_cast<char*>(b.data()), b.size(), ec);
        }
        ec = {};
        return 0;
    }
    // A SyncReadStream must also have the throwing form; the connection loop only calls the one above.
    template <class Buffers> std::size_t read_some(const Buffers& buffers)
    {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    // The loop both reads share: `attempt` is one recv(2) or splice(2); after one that found nothing,
    // `wait(ec)` waits for more and says whether to go on (false with `ec` set).
    template <class Attempt, class Wait>
    std::size_t takeSome(Attempt attempt, Wait wait, boost::system::error_code& ec);

    struct Limit {
        Clock::time_point end;
        Clock::duration idle;
        Clock::time_point lastData;

        // When reads start to fail: the end of the total, or of the idle time, whichever is first.
        Clock::time_point deadline() const { return std::min(end, lastData + idle); }
    };
    int fd_;
    std::optional<Limit> limit_;
};

// Sends all of `data`; the error when the peer can no longer be written to (`timed_out` when it
// vanished).
std::error_code sendAll(int fd, std::string_view data, int flags = 0);

// The reply sink over the socket: whole replies with one gathered write, files with sendfile(2).
class SocketSink final : public ReplySink {
public:
    explicit SocketSink(int fd)
        : fd_(fd)
    {
    }
    bool write(std::string_view head, std::string_view body) override;
    std::int64_t writeFile(std::string_view head, int fd, std::int64_t length, std::error_code& ec) override;

private:
    int fd_;
};

} // namespace harlume::http
