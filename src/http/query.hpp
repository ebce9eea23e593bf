// Percent-encoding and URL query decoding for request targets. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlume::http {

// Decodes %XX escapes; with `plusIsSpace` a "+" becomes a blank (query form). A "%" that is
// not followed by two hex digits makes the whole text undecodable.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The value of the first pair in `rawQuery` whose key is `key`. Pairs are separated by "&",
// key and value by the first "="; a pair whose key or value has a bad escape counts as absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// Escapes every byte that may not stand in a URL path as it is; "/" is kept.
std::string escapePath(std::string_view path);

} // namespace harlume::http
