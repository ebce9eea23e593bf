// "host:port" text as it stands in listen addresses, Host and Origin headers and peer addresses,
// an IPv6 host in brackets. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harlume {

struct Authority {
    std::string_view host; // without its brackets
    std::optional<std::string_view> port; // what follows the colon; nothing without a colon
    bool bracketed = false; // the host stood in brackets
};

// Splits "host", "host:port", "[host]" or "[host]:port". Nothing when a bracket stands anywhere
// else, when the port holds a colon, or when a host without brackets holds one (an IPv6 address
// needs its brackets to be told from its port).
std::optional<Authority> splitAuthority(std::string_view text);

// "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::int64_t port);

} // namespace harlume
