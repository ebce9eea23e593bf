/*
 * Reads the listen address by splitting off a port first, then trying the whole text as a bare
 * port number, and last taking both defaults. The port is not held to the range of TCP ports.
 */
#include "main/listen_address.hpp"

#include "util/host_port.hpp"

#include <charconv>

namespace harlume {

std::optional<std::int64_t> parseDecimal(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Reading must reach the end of the text, so "80x" is refused, as are empty text and overflow.
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

ListenAddress parseListenAddress(
    std::string_view addr, std::string_view defaultHost, std::int64_t defaultPort)
{
    // A split without a port falls through, so "8080" can still be read as a port.
    if (const auto parts = splitAuthority(addr); parts && parts->port) {
        ListenAddress out{std::string(parts->host.empty() ? defaultHost : parts->host), defaultPort};
        if (const auto port = parseDecimal(*parts->port))
            out.port = *port;
        return out;
    }
    if (!addr.empty() && addr.find(':') == std::string_view::npos)
        if (const auto port = parseDecimal(addr))
            return {std::string(defaultHost), *port};
    return {std::string(defaultHost), defaultPort};
}

} // namespace harlume
