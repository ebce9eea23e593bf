/*
 * Sends one request, reads the reply head, then streams the body into a file without keeping it in
 * memory. Every received byte goes through one buffer: `fill` appends to it, and the head search,
 * `line` and `body` take from its front, so bytes that arrive early wait there for the next step.
 * `saveReply` picks the framing from the head and drives the saver; the count of saved bytes
 * serves as file offset, as progress for the pause and stop limits, and as the final file length.
 */
#include "support/chunked_download.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace harlume::test {

namespace {

using Clock = std::chrono::steady_clock;

class Saver {
public:
    Saver(Connection& c, const std::filesystem::path& file, const SaveOptions& options)
        : c_(c)
        , options_(options)
        , out_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
        , deadline_(Clock::now() + options.limit)
    {
        if (out_ < 0)
            throw std::runtime_error("cannot create " + file.string());
    }
    ~Saver()
    {
        // The length of a file that ends in a hole is set by hand.
        if (::ftruncate(out_, static_cast<off_t>(saved_)) != 0) { }
        ::close(out_);
    }

    // More bytes into `buf_`; false at the end of the stream or the deadline.
    bool fill()
    {
        // One deadline covers the whole download, head included, so a slow but steady stream still
        // ends at `limit`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        pollfd p{c_.fd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char piece[1 << 16];
        const ssize_t n = ::recv(c_.fd(), piece, sizeof piece, 0);
        if (n <= 0)
            return false;
        buf_.append(piece, static_cast<std::size_t>(n));
        return true;
    }

    // A line of the framing, without its CRLF.
    bool line(std::string& out)
    {
        std::size_t end;
        while ((end = buf_.find("\r\n")) == std::string::npos)
            if (!fill())
                return false;
        out = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return true;
    }

    // Saves up to `count` body bytes (all that come when `count` is unbounded); false when the
    // stream ended first or the caller's stop came.
    bool body(std::uint64_t count)
    {
        // Each turn takes the smallest of the bytes still due, the bytes buffered and the distance
        // to the next limit, so `saved_` lands on a limit exactly. With `pauseAt` 100, 90 saved
        // and 64 buffered, it takes 10, calls back, and the other 54 wait for the next turn.
        while (count > 0) {
            if (buf_.empty() && !fill())
                return false;
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf_.size()));
            // This cannot wrap below zero: the body ends as soon as `saved_` reaches `stopAt`, and
            // the callers then read no further.
            if (options_.stopAt > 0)
                take = static_cast<std::size_t>(std::min<std::uint64_t>(take, options_.stopAt - saved_));
            if (options_.pauseAt > saved_ && options_.onPause)
                take = static_cast<std::size_t>(std::min<std::uint64_t>(take, options_.pauseAt - saved_));
            write(std::string_view(buf_).substr(0, take));
            buf_.erase(0, take);
            count -= take;
            // The stop is checked before the pause, so with both at the same count `onPause` is
            // not called.
            if (options_.stopAt > 0 && saved_ >= options_.stopAt)
                return false;
            if (options_.onPause && saved_ == options_.pauseAt)
                options_.onPause();
        }
        return true;
    }

    std::uint64_t saved() const { return saved_; }
    std::string& pending() { return buf_; }

private:
    void write(std::string_view bytes)
    {
        // Only a piece that is zero throughout is skipped; one other byte in it gets the whole
        // piece written.
        if (std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == 0; })) {
            saved_ += bytes.size(); // a hole
            return;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Writing at an explicit offset leaves skipped pieces as holes, since the descriptor's
            // own position is never moved past them.
            const ssize_t n
                = ::pwrite(out_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(saved_ + done));
            if (n <= 0)
                throw std::runtime_error("write failed");
            done += static_cast<std::size_t>(n);
        }
        saved_ += bytes.size();
    }

    Connection& c_;
    const SaveOptions& options_;
    int out_;
    Clock::time_point deadline_;
    std::string buf_;
    std::uint64_t saved_ = 0;
};

} // namespace

SavedBody saveReply(
    int port, std::string_view request, const std::filesystem::path& file, const SaveOptions& options)
{
    Connection c(port);
    if (!c.send(request))
        throw std::runtime_error("request not sent");
    SavedBody out;
    Saver saver(c, file, options);
    std::size_t end;
    while ((end = saver.pending().find("\r\n\r\n")) == std::string::npos)
        if (!saver.fill())
            throw std::runtime_error("no reply head");
    auto head = parseResponseHead(std::string_view(saver.pending()).substr(0, end + 4));
    if (!head)
        throw std::runtime_error("bad reply head");
    out.head = *head;
    // Body bytes that came along with the head stay in the buffer for the steps below.
    saver.pending().erase(0, end + 4);
    const bool chunked = out.head.header("Transfer-Encoding") == "chunked";
    if (!out.head.header("Content-Length").empty()) {
        out.whole = saver.body(std::stoull(out.head.header("Content-Length")));
    } else if (!chunked) {
        saver.body(UINT64_MAX); // up to the close, which is the only end it has
        out.whole = true;
    } else {
        for (;;) {
            std::string size;
            if (!saver.line(size))
                break;
            // The size is hexadecimal, so "1a" announces 26 bytes. Parsing stops at the first
            // other character, which drops a chunk extension after ";".
            const std::uint64_t n = std::stoull(size, nullptr, 16);
            if (n == 0) {
                std::string trailer;
                // The zero chunk must be followed directly by an empty line; a trailer field there
                // leaves `whole` false.
                out.whole = saver.line(trailer) && trailer.empty();
                break;
            }
            std::string crlf;
            // The CRLF after the data belongs to the framing and must be read off before the next
            // size line.
            if (!saver.body(n) || !saver.line(crlf) || !crlf.empty())
                break;
        }
    }
    out.bytes = saver.saved();
    return out;
}

} // namespace harlume::test
