/*
 * A small blocking HTTP/1.1 client on plain sockets, which lets tests see replies as they came
 * over the wire. Received bytes collect in `pending_`; `read` cuts one reply off its front and
 * leaves the rest, so several replies can be read in turn from one connection. The free functions
 * build request text and multipart bodies, and `request` joins the parts into a single exchange on
 * a connection of its own. A reply that does not come is an empty optional from `read`, but an
 * exception from `request`.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace harlume::test {

namespace {

using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b)
{
    // The casts matter: `tolower` is undefined for negative values, which a plain char above 127
    // can be.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// The first match wins. A missing header and one with an empty value both give an empty string;
// `hasHeader` tells them apart.
std::string Response::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (sameName(n, name))
            return v;
    return {};
}

bool Response::hasHeader(std::string_view name) const
{
    return std::ranges::any_of(headers, [&](const auto& h) { return sameName(h.first, name); });
}

std::optional<Response> parseResponseHead(std::string_view head)
{
    Response r;
    r.head = head;
    const std::size_t end = r.head.find("\r\n\r\n");
    // The head must include its closing blank line, so callers pass the text up to and including
    // those four bytes.
    if (end == std::string::npos)
        return std::nullopt;
    const std::size_t lineEnd = r.head.find("\r\n");
    const std::string statusLine = r.head.substr(0, lineEnd);
    if (statusLine.size() < 12)
        return std::nullopt;
    // The code starts at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404. The
    // length check above ensures that three characters are there.
    r.status = std::atoi(statusLine.c_str() + 9);
    std::size_t pos = lineEnd + 2;
    // The last header line ends at `end` itself, so its CRLF is always found and `pos` then passes
    // `end`. With no headers `pos` starts beyond `end` and the loop does not run.
    while (pos < end) {
        const std::size_t next = r.head.find("\r\n", pos);
        const std::string line = r.head.substr(pos, next - pos);
        pos = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // A value of nothing but spaces is erased whole, since the search then returns `npos`.
        // Trailing spaces are kept.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

Connection::Connection(int port, std::string_view host, std::string_view from)
{
    // A colon marks the host as an IPv6 address. `from` sets the local address for IPv4 only and
    // is ignored otherwise.
    const bool v6 = host.find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket failed");
    int rc;
    const std::string h(host);
    if (!from.empty() && !v6) {
        // The port stays 0, so the system picks a free local one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, std::string(from).c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("bind failed");
        }
    }
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, h.c_str(), &a.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, h.c_str(), &a.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd_);
        // The destructor does not run for an object whose constructor throws, so the descriptor
        // has to be closed here.
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
}

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the connection as closed, so that the destructor does not close a number that may by
    // then belong to another descriptor.
    fd_ = -1;
}

bool Connection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // The flag turns a connection broken by the peer into an error return instead of a SIGPIPE
        // that would end the test process. A send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Connection::send(std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLOUT, 0};
        // Waits at most a second at a time; a timeout goes round to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0)
            continue;
        // Without MSG_DONTWAIT the call could block until all the bytes fit, well past the
        // deadline, although poll reported room for some.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Adds what one receive brings to `pending_`. False stands alike for the deadline, the peer's
// close and an error.
bool Connection::fill(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<Response> Connection::read(bool headRequest, std::chrono::milliseconds limit)
{
    // Each piece that arrives gives the next one `limit` again.
    const auto more = [&] { return fill(Clock::now() + limit); };
    std::size_t end;
    // Interim replies (100 Continue) are skipped.
    for (;;) {
        // The buffer is searched before the socket is read, because an earlier call may have left
        // the next reply there.
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!more())
                return std::nullopt;
        if (pending_.rfind("HTTP/1.1 100", 0) == 0) {
            pending_.erase(0, end + 4);
            continue;
        }
        break;
    }
    std::optional<Response> parsed = parseResponseHead(std::string_view(pending_).substr(0, end + 4));
    pending_.erase(0, end + 4);
    if (!parsed)
        return std::nullopt;
    Response& r = *parsed;
    // A HEAD reply may carry the Content-Length of a body that is not sent; waiting for it would
    // use up the whole limit.
    if (headRequest || r.status == 204 || r.status == 304)
        return parsed; // no body, whatever the headers say
    if (r.hasHeader("Content-Length")) {
        const auto length = static_cast<std::size_t>(std::atoll(r.header("Content-Length").c_str()));
        // A body cut short by a close or by silence is returned as far as it came, so a test
        // notices by comparing its size with the header.
        while (pending_.size() < length)
            if (!more())
                break;
        const std::size_t take = std::min(length, pending_.size());
        r.body = pending_.substr(0, take);
        // Bytes beyond the length belong to the next reply: with a length of 5 and 12 bytes
        // pending, 7 stay.
        pending_.erase(0, take);
    } else {
        // Reads until the peer closes or stays silent for `limit`. A chunked body is returned with
        // its size lines still in it.
        while (more()) { }
        r.body = std::move(pending_);
        pending_.clear();
    }
    return parsed;
}

std::string Connection::readAll(std::chrono::milliseconds limit)
{
    // The deadline is fixed once for all the reads, unlike in `read`, where each piece renews the
    // limit.
    const auto deadline = Clock::now() + limit;
    while (fill(deadline)) { }
    std::string out = std::move(pending_);
    // A moved-from string has no specified content, so it is emptied explicitly.
    pending_.clear();
    return out;
}

// Throws away whatever still arrives while waiting for the end. A reset counts as closed, like an
// orderly end; running out of time gives false.
bool Connection::peerClosed(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

Response request(int port, std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::string>& headers)
{
    Connection c(port);
    std::string req;
    req += method;
    req += ' ';
    req += target;
    req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers)
        req += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    // The result is not checked: a server may answer and close before it has taken the whole body,
    // and that reply can still be read.
    c.send(req);
    auto r = c.read(method == "HEAD");
    if (!r)
        throw std::runtime_error("no response to " + std::string(method) + " " + std::string(target));
    return *r;
}

// Gives the head alone, for tests that send the body themselves. A length of 0 leaves
// Content-Length out, and no "Connection: close" is asked for.
std::string requestHead(
    std::string_view method, std::string_view target, std::size_t length, std::string_view contentType)
{
    std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!contentType.empty())
        head += "Content-Type: " + std::string(contentType) + "\r\n";
    if (length > 0)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    return head + "\r\n";
}

FormPart filePart(std::string filename, std::string content)
{
    return {"files", std::move(filename), std::move(content)};
}

std::string multipartBody(const std::vector<FormPart>& parts)
{
    std::string body;
    for (const auto& p : parts) {
        body += "--";
        body += testBoundary;
        body += "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        // Only a part with a filename gets the file attributes; one without is a plain form field.
        // Names are written as given, with no escaping.
        if (p.filename)
            body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
        // The CRLF after the content belongs to the delimiter that follows, so the receiver does
        // not count it as content.
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    // The closing delimiter is written even when there are no parts.
    body += "--";
    body += testBoundary;
    body += "--\r\n";
    return body;
}

Response postForm(int port, std::string_view target, const std::vector<FormPart>& parts)
{
    // `formType` has to name the same boundary that `multipartBody` writes, or the parts cannot be
    // told apart.
    return request(port, "POST", target, multipartBody(parts), {"Content-Type: " + formType});
}

} // namespace harlume::test
