/*
 * Reads header text strictly: one bad digit, malformed pair or repeated key rejects the whole text
 * with nullopt, so a caller gets no partial result.
 */
#include "filetransfer/resumable_headers.hpp"

#include "util/ascii.hpp"
#include "util/base64.hpp"

#include <limits>

namespace harlume::filetransfer {

using ascii::trimBlanks;

std::optional<std::int64_t> parseByteCount(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, digit 7 gives exactly the maximum, while digit 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::map<std::string, std::string, std::less<>>> parseUploadMetadata(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> pairs;
    if (trimBlanks(text).empty())
        return pairs;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view pair = trimBlanks(text.substr(0, comma));
        const std::size_t blank = pair.find(' ');
        const std::string_view key = pair.substr(0, blank);
        const std::string_view encoded
            = blank == std::string_view::npos ? std::string_view{} : pair.substr(blank + 1);
        // The key ends at the first space, so a tab is the blank left to look for.
        if (key.empty() || key.find('\t') != std::string_view::npos)
            return std::nullopt;
        auto value = base64::decode(encoded);
        if (!value || !pairs.emplace(key, std::move(*value)).second)
            return std::nullopt;
        if (comma == std::string_view::npos)
            return pairs;
        // After a trailing comma the remaining text is empty, so the next round refuses it for its
        // empty key.
        text.remove_prefix(comma + 1);
    }
}

} // namespace harlume::filetransfer
