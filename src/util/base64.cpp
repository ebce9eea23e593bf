/*
 * Decodes Base64 strictly: padding is taken off first, then each four characters give 24 bits and
 * so three bytes, and a shorter tail of two or three characters gives one or two. A foreign
 * character or a set bit that no output byte would carry ends it with nullopt.
 */
#include "util/base64.hpp"

#include <cstdint>

namespace harlume::base64 {

namespace {

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::optional<std::string> decode(std::string_view text)
{
    if (text.size() % 4 == 0 && !text.empty()) {
        // "==" or "=" at the very end only; what they stand for must be bits the encoder left 0.
        std::size_t pad = 0;
        // At most two are taken, so a third "=" stays and sextet refuses it.
        while (pad < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pad;
        }
        if (pad > 0 && text.size() % 4 != 4 - pad)
            return std::nullopt;
    }
    // One character over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = sextet(c);
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // "TWE" gives 18 bits: 0x4D from the top 8, 0x61 from the next 8, and the last 2 must be 0.
    if (count == 3) {
        if ((bits & 0x3) != 0)
            return std::nullopt;
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    } else if (count == 2) {
        if ((bits & 0xF) != 0)
            return std::nullopt;
        out += static_cast<char>((bits >> 4) & 0xFF);
    }
    return out;
}

} // namespace harlume::base64
