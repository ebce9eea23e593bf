// The listen address option: split into host and port, and joined back for binding and logs.
// Pure functions; called by start-up on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harlume {

struct HostPort {
    std::string host;
    std::int64_t port = 0;
};

// Splits `addr` at its last colon (a bracketed IPv6 literal is one host) and falls back to the
// defaults for an empty host or a port that is not a decimal number. A bare number is a port.
HostPort splitHostPort(std::string_view addr, std::string_view defaultHost, std::int64_t defaultPort);

// "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::int64_t port);

// A whole decimal integer with an optional sign that fits 64 bits, or nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text);

} // namespace harlume
