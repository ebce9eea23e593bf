/*
 * Finds one value in a raw query string by walking its pairs from the left, and escapes a path for
 * use in a URL.
 */
#include "http/query.hpp"

#include "util/percent.hpp"

namespace harlume::http {

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key)
{
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        const std::string_view rawKey = pair.substr(0, eq);
        const std::string_view rawValue
            = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Decoding comes after the split, so an escaped separator stays part of the text:
        // "a%3Db=c" has the key "a=b" and the value "c".
        const auto decodedKey = percent::decode(rawKey, percent::Plus::space);
        if (!decodedKey || *decodedKey != key)
            continue;
        // A value that cannot be decoded does not end the search: for the key "a", "a=%zz&a=1"
        // gives "1".
        if (auto value = percent::decode(rawValue, percent::Plus::space))
            return value;
    }
    return std::nullopt;
}

std::string escapePath(std::string_view path)
{
    // The sub-delimiters and the characters RFC 3986 allows in a path segment, and the separator.
    return percent::encode(path, "-._~!$&'()*+,;=:@/");
}

} // namespace harlume::http
