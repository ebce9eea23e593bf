#include "http/request_body.hpp"

#include "util/ascii.hpp"
#include "util/files.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace harlume::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

RequestBody::RequestBody(SocketReader& reader, int fd, beast::flat_buffer& buffer, RequestParser& parser)
    : reader_(reader)
    , fd_(fd)
    , buffer_(buffer)
    , parser_(parser)
{
    const auto expect = parser_.get()[bhttp::field::expect];
    expectsContinue_ = ascii::equalsIgnoringCase({expect.data(), expect.size()}, "100-continue");
    if (!parser_.chunked()) {
        remaining_ = parser_.content_length().value_or(0);
        direct_ = true;
    }
    if (finished())
        expectsContinue_ = false; // nothing to ask for
}

bool RequestBody::finished() const
{
    return direct_ ? remaining_ == 0 : parser_.is_done();
}

std::size_t RequestBody::read(std::span<char> buf, std::error_code& ec)
{
    ec.clear();
    if (interrupted_.load(std::memory_order_acquire))
        failed_ = std::make_error_code(std::errc::operation_canceled);
    if (failed_) {
        ec = failed_;
        return 0;
    }
    if (finished() || buf.empty())
        return 0;
    if (expectsContinue_) {
        expectsContinue_ = false;
        if (const std::error_code sendFailed = sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n"))
            return fail(sendFailed, ec);
    }
    return direct_ ? readDirect(buf, ec) : readParsed(buf, ec);
}

void RequestBody::interrupt()
{
    interrupted_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RD);
}

std::size_t RequestBody::fail(std::error_code error, std::error_code& ec)
{
    // The end of stream that the shut socket reports is the interruption, not the client's doing.
    failed_ = interrupted_.load(std::memory_order_acquire)
        ? std::make_error_code(std::errc::operation_canceled)
        : error;
    ec = failed_;
    return 0;
}

std::size_t RequestBody::readDirect(std::span<char> buf, std::error_code& ec)
{
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    if (buffer_.size() > 0) {
        const std::size_t n = std::min(want, buffer_.size());
        std::memcpy(buf.data(), buffer_.data().data(), n);
        buffer_.consume(n);
        remaining_ -= n;
        return n;
    }
    boost::system::error_code bec;
    const std::size_t n = reader_.readSome(buf.data(), want, bec);
    if (bec == boost::asio::error::eof)
        return fail(std::error_code(bhttp::make_error_code(bhttp::error::partial_message)), ec);
    if (bec)
        return fail(bec, ec);
    remaining_ -= n;
    return n;
}

BodySource::Moved RequestBody::moveTo(int fd, std::size_t max, std::span<char> scratch)
{
    // read() takes care of all but the plain case: bytes that came with the head, a client waiting
    // for "100 Continue", chunked framing, a failure, the end.
    if (!direct_ || expectsContinue_ || buffer_.size() > 0 || failed_ || finished() || !spliceToFile_
        || interrupted_.load(std::memory_order_acquire) || !openPipe())
        return BodySource::moveTo(fd, max, scratch);
    Moved moved;
    boost::system::error_code bec;
    const std::size_t n = reader_.spliceSome(pipeWrite_.get(),
        static_cast<std::size_t>(std::min<std::uint64_t>({max, remaining_, pipeSize_})), bec);
    if (bec == boost::asio::error::eof)
        bec = bhttp::error::partial_message;
    if (bec) {
        fail(bec, moved.readError);
        return moved;
    }
    remaining_ -= n;
    while (moved.bytes < n) {
        const ssize_t w = ::splice(pipeRead_.get(), nullptr, fd, nullptr, n - moved.bytes, SPLICE_F_MOVE);
        if (w > 0) {
            moved.bytes += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            // Some file systems take no splice, and a full disk takes nothing: either way the bytes
            // in the pipe go through `scratch`, and later ones too.
            spliceToFile_ = false;
            return drainPipe(fd, n - moved.bytes, scratch, moved);
        }
    }
    return moved;
}

BodySource::Moved RequestBody::drainPipe(int fd, std::size_t left, std::span<char> scratch, Moved moved)
{
    while (left > 0) {
        // They are in the pipe already: the read does not wait.
        const ssize_t r = ::read(pipeRead_.get(), scratch.data(), std::min(left, scratch.size()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // What stays in the pipe is lost to the body: nothing after it may be read as its next bytes.
            failed_ = r < 0 ? lastError() : std::make_error_code(std::errc::io_error);
            if (!moved.writeError)
                moved.writeError = failed_;
            return moved;
        }
        left -= static_cast<std::size_t>(r);
        // Once the file refuses, the rest is read and dropped, so that the body stays in step for
        // the connection to read past it after the error reply.
        if (!moved.writeError)
            writeTo(fd, scratch.first(static_cast<std::size_t>(r)), moved);
    }
    return moved;
}

bool RequestBody::openPipe()
{
    if (pipeWrite_)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipeRead_.reset(fds[0]);
    pipeWrite_.reset(fds[1]);
    // A larger pipe moves more per call, up to about this size; every pipe counts against its user's
    // allowance, though, which the user's other programs share. The default size works too.
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, 256 << 10);
    if (size <= 0)
        size = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (size <= 0) {
        pipeRead_.reset();
        pipeWrite_.reset();
        return false;
    }
    pipeSize_ = static_cast<std::size_t>(size);
    return true;
}

std::size_t RequestBody::readParsed(std::span<char> buf, std::error_code& ec)
{
    auto& body = parser_.get().body();
    for (;;) {
        body.data = buf.data();
        body.size = buf.size();
        boost::system::error_code bec;
        bhttp::read_some(reader_, buffer_, parser_, bec);
        const std::size_t n = buf.size() - body.size;
        body.data = nullptr;
        if (bec == bhttp::error::need_buffer)
            bec = {};
        if (bec) {
            if (n > 0) {
                failed_ = bec;
                return n;
            }
            return fail(bec, ec);
        }
        if (n > 0 || parser_.is_done())
            return n;
    }
}

bool RequestBody::discardRest(
    std::chrono::steady_clock::duration total, std::chrono::steady_clock::duration idle)
{
    if (finished())
        return !failed_;
    if (expectsContinue_)
        return false; // the client waits for our word before sending; don't ask for the body
    reader_.limit(total, idle);
    std::array<char, std::size_t{64} * 1024> scratch{};
    bool ended = false;
    for (;;) {
        std::error_code ec;
        const std::size_t n = read(scratch, ec);
        if (ec)
            break;
        if (n == 0) {
            ended = true;
            break;
        }
    }
    reader_.unlimited();
    return ended;
}

} // namespace harlume::http
