/*
 * Turns an address text into a host and port, and back. Splitting tries the strict "host:port"
 * form first, then a bare number, and otherwise gives both defaults, so it has no failure result.
 * Ports are checked only as 64-bit integers: 70000 or -1 passes through to the caller.
 */
#include "main/host_port.hpp"

#include <charconv>
#include <limits>

namespace harlume {

namespace {

struct Split {
    std::string_view host;
    std::string_view port;
};

// Splits only "host:port" with a single colon and no brackets, or "[host]:port" with no other
// bracket.
std::optional<Split> split(std::string_view s)
{
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host;
    std::size_t afterOpen = 0, afterClose = 0;
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        // The bracket must close right before the last colon: in "[::1]:80" the close is at 4 and
        // the colon at 5, which leaves "::1" as the host.
        if (close == std::string_view::npos || close + 1 != colon)
            return std::nullopt;
        host = s.substr(1, close - 1);
        afterOpen = 1;
        afterClose = close + 1;
    } else {
        host = s.substr(0, colon);
        if (host.find(':') != std::string_view::npos)
            return std::nullopt;
    }
    // The searches start past the brackets already accepted, so a second one anywhere, as in
    // "[[::1]:80", refuses the split.
    if (s.find('[', afterOpen) != std::string_view::npos)
        return std::nullopt;
    if (s.find(']', afterClose) != std::string_view::npos)
        return std::nullopt;
    return Split{host, s.substr(colon + 1)};
}

} // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text)
{
    // from_chars takes a minus but no plus, so one plus is dropped here; without the second check
    // "+-5" would pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

HostPort splitHostPort(std::string_view addr, std::string_view defaultHost, std::int64_t defaultPort)
{
    if (const auto parts = split(addr)) {
        // A bad port does not cost the host: "box:http" keeps "box" with the default port.
        HostPort out{std::string(parts->host.empty() ? defaultHost : parts->host), defaultPort};
        if (const auto port = parseDecimal(parts->port))
            out.port = *port;
        return out;
    }
    if (!addr.empty() && addr.find(':') == std::string_view::npos)
        if (const auto port = parseDecimal(addr))
            return {std::string(defaultHost), *port};
    return {std::string(defaultHost), defaultPort};
}

std::string joinHostPort(std::string_view host, std::int64_t port)
{
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

} // namespace harlume
