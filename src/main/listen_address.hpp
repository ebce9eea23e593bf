// The listen address option, "-addr host:port", split into the host and port to bind. Pure
// functions; called by start-up on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harlume {

struct ListenAddress {
    std::string host;
    std::int64_t port = 0;
};

// Splits `addr` at its colon (a bracketed IPv6 literal is one host) and falls back to the
// defaults for an empty host or a port that is not a decimal number. A bare number is a port;
// anything else that does not split gives both defaults.
ListenAddress parseListenAddress(
    std::string_view addr, std::string_view defaultHost, std::int64_t defaultPort);

// A whole decimal integer with an optional sign that fits 64 bits, or nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text);

} // namespace harlume
