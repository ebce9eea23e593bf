/*
 * Turns %XX escapes into bytes and bytes into escapes, in one pass over the text each way, without
 * checking that decoded bytes form valid UTF-8.
 */
#include "util/percent.hpp"

#include "util/ascii.hpp"

namespace harlume::percent {

std::optional<std::string> decode(std::string_view text, Plus plus)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape takes three characters counting the "%", so "a%4" fails here before text[i
            // + 2] is read.
            if (text.size() - i < 3)
                return std::nullopt;
            const int hi = ascii::hexDigitValue(text[i + 1]);
            const int lo = ascii::hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // The loop's own ++i passes the third character: "%2F" gives 2 * 16 + 15 = 47, a "/".
            i += 2;
        } else if (c == '+' && plus == Plus::space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string encode(std::string_view text, std::string_view keptPunctuation)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7f.
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || (c != 0 && keptPunctuation.find(ch) != std::string_view::npos);
        if (kept) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

} // namespace harlume::percent
