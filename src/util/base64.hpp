// Base64 (the standard alphabet of RFC 4648) read from text that clients send in headers.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlume::base64 {

// The bytes that `text` encodes. Padding is optional, but where it stands it must be right; any
// other character, or a length that no encoding has, gives nullopt.
std::optional<std::string> decode(std::string_view text);

} // namespace harlume::base64
