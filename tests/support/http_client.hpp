// A small blocking HTTP/1.1 client over a raw loopback socket, so that tests control every byte
// they send (broken bodies, early disconnects) and see every byte that comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harlume::test {

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string head; // status line and headers as received

    // The first value of `name` (letter case ignored); "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// Status and headers of a response head (`head` runs up to and with its blank line); the body is
// left empty. Nothing when the head is cut short or its status line is malformed.
std::optional<Response> parseResponseHead(std::string_view head);

class Connection {
public:
    // Connects to `host`; from the address `from` when it is given (another loopback address, to
    // stand for another device).
    explicit Connection(int port, std::string_view host = "127.0.0.1", std::string_view from = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends raw bytes; false when the peer refused them.
    bool send(std::string_view bytes);
    // The same, but false too when `deadline` passes first: for peers that may stop reading.
    bool send(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // Reads one response; the body follows Content-Length, or lasts until the peer closes.
    // No body is read for `headRequest`. Nothing when the peer closed first, or when nothing
    // arrived for `limit`: a long body takes as long as it keeps coming, on a busy machine too.
    std::optional<Response> read(
        bool headRequest = false, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads whatever arrives until the peer closes or `limit` passes.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when the peer has closed its side (reads return end of file) within `limit`.
    bool peerClosed(std::chrono::milliseconds limit);
    void close();
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
};

// One request on a new connection. `headers` are extra header lines ("Name: value"); a body gets
// its Content-Length.
Response request(int port, std::string_view method, std::string_view target, std::string_view body = {},
    const std::vector<std::string>& headers = {});

// The head of a request as sent on a raw connection, up to its blank line: request line, Host,
// then Content-Type when `contentType` is set and Content-Length when `length` is not 0.
std::string requestHead(std::string_view method, std::string_view target, std::size_t length = 0,
    std::string_view contentType = {});

// A multipart/form-data body with the boundary "harlumeTestBoundary".
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};
inline constexpr std::string_view testBoundary = "harlumeTestBoundary";
// The Content-Type value of a multipartBody.
inline const std::string formType = "multipart/form-data; boundary=" + std::string(testBoundary);
// A file part as the page sends one: the field "files" with a file name.
FormPart filePart(std::string filename, std::string content);
std::string multipartBody(const std::vector<FormPart>& parts);
Response postForm(int port, std::string_view target, const std::vector<FormPart>& parts);

} // namespace harlume::test
