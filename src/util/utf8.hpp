// UTF-8 helpers shared by the JSON writer, name rules and text trimming.
// Decoding follows the strict rules of RFC 3629: overlong forms, surrogates and values past
// U+10FFFF are invalid, and an invalid sequence counts as one bad byte. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harlume::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    char32_t rune; // `replacement` for an invalid byte
    std::size_t size; // bytes consumed; 1 for an invalid byte, 0 only for empty input
};

// Decodes the first character of `s`.
Decoded decode(std::string_view s);

// Decodes the last character of `s`.
Decoded decodeLast(std::string_view s);

// Appends the UTF-8 form of `rune` (U+FFFD for values that cannot be encoded).
void append(std::string& out, char32_t rune);

// True for the characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t rune);

// `s` without White_Space characters at either end. Invalid bytes stop the trimming.
std::string_view trimSpace(std::string_view s);

// The first `maxRunes` characters of `s` (an invalid byte counts as one character);
// never cuts inside a character.
std::string_view cutRunes(std::string_view s, std::size_t maxRunes);

// True when `s` holds no invalid byte.
bool isValid(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

// `s` with every character mapped to its Unicode lower case; each invalid byte becomes U+FFFD.
std::string toLower(std::string_view s);

} // namespace harlume::utf8
