#include "util/utf8.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <iterator>

namespace harlume::utf8 {

namespace {

constexpr bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The well-formed sequences by lead byte, with the range their second byte must fall in
// (RFC 3629, section 4): no overlong forms, no surrogates, nothing past U+10FFFF.
struct Lead {
    unsigned char first, last; // the lead bytes of this row
    unsigned char size; // bytes in the sequence
    unsigned char payload; // the lead byte's bits of the code point
    unsigned char secondLow, secondHigh;
};
constexpr Lead leads[] = {
    {0xC2, 0xDF, 2, 0x1F, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0x0F, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x0F, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x0F, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x0F, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x07, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x07, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x07, 0x80, 0x8F},
};

} // namespace

Decoded decode(std::string_view s)
{
    if (s.empty())
        return {replacement, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return {b0, 1};

    const Lead* lead
        = std::ranges::find_if(leads, [&](const Lead& l) { return b0 >= l.first && b0 <= l.last; });
    if (lead == std::end(leads))
        return {replacement, 1};
    const std::size_t size = lead->size;
    char32_t rune = b0 & lead->payload;
    if (s.size() < size)
        return {replacement, 1};
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lead->secondLow || b1 > lead->secondHigh)
        return {replacement, 1};
    rune = (rune << 6) | (b1 & 0x3Fu);
    for (std::size_t i = 2; i < size; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!isContinuation(b))
            return {replacement, 1};
        rune = (rune << 6) | (b & 0x3Fu);
    }
    return {rune, size};
}

Decoded decodeLast(std::string_view s)
{
    if (s.empty())
        return {replacement, 0};
    // Step back over at most three continuation bytes to the lead byte, then check that the
    // sequence found there really ends at the end of `s`.
    std::size_t start = s.size() - 1;
    const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && isContinuation(static_cast<unsigned char>(s[start])))
        --start;
    const Decoded d = decode(s.substr(start));
    if (start + d.size == s.size())
        return d;
    return {replacement, 1};
}

void append(std::string& out, char32_t rune)
{
    if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
        rune = replacement;
    if (rune < 0x80) {
        out += static_cast<char>(rune);
    } else if (rune < 0x800) {
        out += static_cast<char>(0xC0 | (rune >> 6));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else if (rune < 0x10000) {
        out += static_cast<char>(0xE0 | (rune >> 12));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (rune >> 18));
        out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    }
}

bool isWhiteSpace(char32_t r)
{
    switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s)
{
    // An invalid byte decodes as U+FFFD, which is no White_Space: it stops the trimming.
    while (!s.empty()) {
        const Decoded d = decode(s);
        if (!isWhiteSpace(d.rune))
            break;
        s.remove_prefix(d.size);
    }
    while (!s.empty()) {
        const Decoded d = decodeLast(s);
        if (!isWhiteSpace(d.rune))
            break;
        s.remove_suffix(d.size);
    }
    return s;
}

std::string_view cutRunes(std::string_view s, std::size_t maxRunes)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < maxRunes && pos < s.size(); ++n)
        pos += decode(s.substr(pos)).size;
    return s.substr(0, pos);
}

bool isValid(std::string_view s)
{
    while (!s.empty()) {
        const Decoded d = decode(s);
        if (d.rune == replacement && d.size == 1)
            return false;
        s.remove_prefix(d.size);
    }
    return true;
}

std::string sanitize(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const Decoded d = decode(s);
        if (d.rune == replacement && d.size == 1)
            append(out, replacement);
        else
            out.append(s.substr(0, d.size));
        s.remove_prefix(d.size);
    }
    return out;
}

std::string toLower(std::string_view s)
{
    // The C library knows the Unicode case mappings in its UTF-8 locale; made once, shared read-only.
    static const locale_t utf8Locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.front());
        if (c < 0x80) {
            out += ascii::toLower(static_cast<char>(c));
            s.remove_prefix(1);
            continue;
        }
        // A byte of 0x80 or more never decodes below U+0080 (an invalid one gives U+FFFD).
        const Decoded d = decode(s);
        s.remove_prefix(d.size);
        char32_t lower = d.rune;
        if (utf8Locale != static_cast<locale_t>(nullptr))
            lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(d.rune), utf8Locale));
        append(out, lower);
    }
    return out;
}

} // namespace harlume::utf8
