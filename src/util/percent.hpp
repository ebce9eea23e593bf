// Percent-encoding (%XX escapes) for URLs and header parameters. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlume::percent {

// How a "+" decodes: as itself (paths, header parameters) or as a blank (query strings).
enum class Plus { literal, space };

// Decodes every %XX escape. A "%" that is not followed by two hex digits makes the whole text
// undecodable: nothing is returned.
std::optional<std::string> decode(std::string_view text, Plus plus = Plus::literal);

// Escapes every byte as %XX (upper-case hex) except ASCII letters, digits and the characters in
// `keptPunctuation`.
std::string encode(std::string_view text, std::string_view keptPunctuation);

} // namespace harlume::percent
