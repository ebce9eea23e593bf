// The body of the request being served, pulled from the socket by the handler through BodySource,
// and what is left of it read and dropped afterwards. Built by the connection loop for one request;
// used on the connection's own thread only.
#pragma once

#include "http/body_source.hpp"
#include "http/socket_io.hpp"
#include "util/unique_fd.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace harlume::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A body framed by Content-Length is read straight from the socket into the caller's buffer (after
// the bytes that arrived with the head), which saves a copy and many small reads on large uploads;
// a chunked body goes through the parser.
class RequestBody final : public BodySource {
public:
    RequestBody(SocketReader& reader, int fd, boost::beast::flat_buffer& buffer, RequestParser& parser);

    std::size_t read(std::span<char> buf, std::error_code& ec) override;
    // A body framed by Content-Length goes from the socket to the file through a pipe, never
    // copied into the program: on a large upload that copy is a good part of the CPU it costs.
    Moved moveTo(int fd, std::size_t max, std::span<char> scratch) override;
    // Shuts the socket's receiving side, which wakes a read waiting on it.
    void interrupt() override;

    bool finished() const;
    // The client waits for "100 Continue" before it sends the body, and was never given it.
    bool stillExpectsContinue() const { return expectsContinue_; }

    // Reads and drops the rest of the body while it keeps coming: at most `total` in all, and no
    // more than `idle` without a byte. True when the body ended, so that the connection can go on.
    bool discardRest(std::chrono::steady_clock::duration total, std::chrono::steady_clock::duration idle);

private:
    std::size_t fail(std::error_code error, std::error_code& ec);
    std::size_t readDirect(std::span<char> buf, std::error_code& ec);
    std::size_t readParsed(std::span<char> buf, std::error_code& ec);
    bool openPipe();
    // Takes the `left` bytes still in the pipe through `scratch` to the file, after a splice to it
    // failed.
    Moved drainPipe(int fd, std::size_t left, std::span<char> scratch, Moved moved);

    SocketReader& reader_;
    int fd_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool expectsContinue_ = false;
    bool direct_ = false;
    std::uint64_t remaining_ = 0;
    std::error_code failed_;
    std::atomic<bool> interrupted_{false};
    UniqueFd pipeRead_, pipeWrite_; // made by the first moveTo
    std::size_t pipeSize_ = 0;
    bool spliceToFile_ = true; // until the file refuses a splice
};

} // namespace harlume::http
