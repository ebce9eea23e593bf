/*
 * Builds a reply's head from the stored status and headers and writes it to the sink with one of
 * three bodies: a whole string, a file, or a stream of pieces. Status and headers must be set
 * before send, sendFile or beginStream, since each of these writes the head and sets sent_, which
 * turns away a second reply. A stream runs through beginStream, streamPiece as often as needed,
 * then endStream. A failed write sets broken_, after which the stream calls write nothing more.
 */
#include "http/reply.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace harlume::http {

namespace {

std::string_view reasonPhrase(unsigned code)
{
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
    }
}

// A header value never carries a line break onto the wire.
void appendHeaderValue(std::string& out, std::string_view value)
{
    // Each CR or LF becomes one blank, so "a\r\nX: b" stays on a single header line instead of
    // starting a second header.
    for (const char c : value)
        out += (c == '\r' || c == '\n') ? ' ' : c;
}

} // namespace

std::string httpDate(std::time_t when)
{
    // Formatted by hand: strftime's day and month names follow the locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&when, &t);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0. With a four-digit year the text is 29 characters
    // long, which fits the buffer.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
        months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string httpDate()
{
    // One reply after another on a connection mostly falls within the same second.
    thread_local std::time_t cachedSecond = -1;
    // Each thread has its own cached text, so no lock is needed.
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = httpDate(now);
        cachedSecond = now;
    }
    return cached;
}

void Reply::setHeader(std::string_view name, std::string_view value)
{
    removeHeader(name);
    headers_.emplace_back(name, value);
}

void Reply::removeHeader(std::string_view name)
{
    std::erase_if(headers_, [&](const auto& h) { return ascii::equalsIgnoringCase(h.first, name); });
}

std::string_view Reply::header(std::string_view name) const
{
    for (const auto& [n, v] : headers_)
        if (ascii::equalsIgnoringCase(n, name))
            return v;
    return {};
}

std::string Reply::head() const
{
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    if (header("Date").empty()) {
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
    }
    for (const auto& [name, value] : headers_) {
        appendHeaderValue(out, name);
        out += ": ";
        appendHeaderValue(out, value);
        out += "\r\n";
    }
    if (close_)
        out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

void Reply::send(std::string_view body)
{
    if (sent_)
        return;
    sent_ = true;
    // A 204 has no body by definition, and must not announce one.
    if (status_ == 204)
        removeHeader("Content-Length");
    else
        setHeader("Content-Length", std::to_string(body.size()));
    // The reply to a HEAD request still announces the size of the body it leaves out.
    if (!sink_.write(head(), headOnly_ ? std::string_view{} : body))
        broken_ = true;
}

std::int64_t Reply::sendFile(int fd, std::int64_t length, std::error_code& ec)
{
    ec.clear();
    if (sent_)
        return 0;
    sent_ = true;
    if (headOnly_) {
        if (!sink_.write(head(), {}))
            broken_ = true;
        ec = std::make_error_code(std::errc::operation_not_supported);
        return 0;
    }
    const std::int64_t n = sink_.writeFile(head(), fd, std::max<std::int64_t>(length, 0), ec);
    // The head is already out by now, so a short count cannot be corrected: with 60 of 100
    // announced bytes sent, the client would wait for the other 40 on a connection that stayed
    // open.
    if (n != length || ec)
        broken_ = true;
    return n;
}

bool Reply::beginStream()
{
    if (sent_)
        return false;
    sent_ = true;
    streaming_ = true;
    removeHeader("Content-Length");
    if (chunks_)
        setHeader("Transfer-Encoding", "chunked");
    else
        close_ = true; // the close is what ends the body
    if (headOnly_) {
        // A HEAD reply has no body to finish. Marking the stream as ended keeps broken() from
        // reporting it as cut short.
        streamEnded_ = true;
        if (!sink_.write(head(), {}))
            broken_ = true;
        return false;
    }
    if (!sink_.write(head(), {}))
        broken_ = true;
    return !broken_;
}

bool Reply::streamPiece(std::string_view bytes)
{
    if (!streaming_ || streamEnded_ || broken_)
        return false;
    if (bytes.empty())
        return true; // an empty chunk would end the body
    if (!chunks_) {
        if (!sink_.write({}, bytes))
            broken_ = true;
        return !broken_;
    }
    char size[24];
    // The line break that closes a chunk is written in front of the next one, so each piece takes
    // a single sink write. A first piece of 5 bytes is preceded by "5\r\n", a following one of 26
    // bytes by "\r\n1a\r\n".
    const int n = std::snprintf(size, sizeof size, "%s%zx\r\n", chunkOpen_ ? "\r\n" : "", bytes.size());
    chunkOpen_ = true;
    if (!sink_.write(std::string_view(size, static_cast<std::size_t>(n)), bytes))
        broken_ = true;
    return !broken_;
}

bool Reply::endStream()
{
    if (!streaming_ || streamEnded_ || broken_)
        return false;
    streamEnded_ = true;
    // The zero-length chunk ends the body, after the line break still owed to an open chunk.
    // Without chunks nothing is written here, as the connection's close ends the body.
    if (chunks_ && !sink_.write(chunkOpen_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n", {}))
        broken_ = true;
    return !broken_;
}

} // namespace harlume::http
