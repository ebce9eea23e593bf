/*
 * Splits and joins host and port text. splitAuthority returns views into its argument, which must
 * outlive them, and leaves the port's text unchecked apart from colons and brackets.
 */
#include "util/host_port.hpp"

namespace harlume {

std::optional<Authority> splitAuthority(std::string_view text)
{
    Authority out;
    std::string_view rest = text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // "[::1]:8080" has its "]" at 4, so the host is "::1" and ":8080" is left for the port.
        out.host = text.substr(1, close - 1);
        out.bracketed = true;
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
    } else {
        const std::size_t colon = text.find(':');
        out.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (!rest.empty())
        out.port = rest.substr(1);
    const auto holds = [](std::string_view s, std::string_view chars) {
        return s.find_first_of(chars) != std::string_view::npos;
    };
    // "::1" without brackets splits at its first colon into "" and ":1", and the colon in the port
    // refuses it.
    if (holds(out.host, "[]") || (out.port && holds(*out.port, ":[]")))
        return std::nullopt;
    return out;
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
