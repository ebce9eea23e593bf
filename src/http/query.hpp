// Request-target pieces: query values and the escaped form of a path. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlume::http {

// The value of the first pair in `rawQuery` whose key is `key`. Pairs are separated by "&",
// key and value by the first "="; "+" is a blank, and a pair whose key or value has a bad escape
// counts as absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// Escapes every byte that may not stand in a URL path as it is; "/" is kept.
std::string escapePath(std::string_view path);

} // namespace harlume::http
