#include "http/request_body.hpp"

#include "util/ascii.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <array>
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
    std::array<char, 64 * 1024> scratch{};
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
