// Fuzz target for percent-decoding, query values and path escaping: escaped paths hold only
// URL-path characters and decode back to themselves, "+" handling matches its definition, and
// the first decodable pair of a key wins however the rest of the query looks.
// Input: first byte is the key's length, then the key, then the rest (a raw query or a path).
#include "fuzz_support.hpp"
#include "http/query.hpp"
#include "util/percent.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace harlume::fuzz;

using namespace harlume::http;
namespace percent = harlume::percent;

bool isUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isHex(char c)
{
    return isUpperHex(c) || (c >= 'a' && c <= 'f');
}

// The characters a URL path may hold as they are (RFC 3986 pchar and "/"), escapes aside.
bool isPathChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

void checkDecode(std::string_view in)
{
    const std::optional<std::string> plain = percent::decode(in);
    bool decodable = true;
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%')
            continue;
        if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) {
            decodable = false;
            break;
        }
        ++escapes;
        i += 2;
    }
    CHECK(plain.has_value() == decodable);
    if (!plain)
        return;
    CHECK(plain->size() == in.size() - 2 * escapes);

    // The query form is the path form after "+" became a blank, and only that.
    std::string blanks(in);
    std::replace(blanks.begin(), blanks.end(), '+', ' ');
    CHECK(percent::decode(in, percent::Plus::space) == percent::decode(blanks));
}

void checkEscape(std::string_view in)
{
    const std::string escaped = escapePath(in);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%') {
            CHECK(i + 2 < escaped.size() && isUpperHex(escaped[i + 1]) && isUpperHex(escaped[i + 2]));
            i += 2;
        } else {
            CHECK(isPathChar(escaped[i]));
        }
    }
    CHECK(percent::decode(escaped) == std::string(in));
    // "+" stays as it is in a path, so the query form gets it back only where there was none.
    if (in.find('+') == std::string_view::npos)
        CHECK(percent::decode(escaped, percent::Plus::space) == std::string(in));
    // Nothing that needs no escape is escaped: escaping is idempotent on its own output's text.
    CHECK(escapePath(escaped).size() == escaped.size() + 2 * std::count(escaped.begin(), escaped.end(), '%'));
}

void checkQuery(std::string_view key, std::string_view raw, std::string_view value)
{
    const std::optional<std::string> found = queryValue(raw, key);
    // Empty pairs and pairs after the first match change nothing.
    CHECK(queryValue("&&" + std::string(raw) + "&", key) == found);
    const std::string pair = escapeAll(key, HexDigits::lower) + "=" + escapeAll(value, HexDigits::lower);
    CHECK(queryValue(pair + "&" + std::string(raw), key) == std::string(value));
    CHECK(queryValue(std::string(raw) + "&" + pair, key) == found.value_or(std::string(value)));
    // A pair whose value cannot be decoded counts as absent.
    CHECK(queryValue(escapeAll(key, HexDigits::lower) + "=%G0&" + std::string(raw), key) == found);
    // A key without "=" has the empty value (an empty key so written is an empty pair).
    if (!found && !key.empty())
        CHECK(queryValue(std::string(raw) + "&" + escapeAll(key, HexDigits::lower), key) == std::string());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty())
        return 0;
    const std::size_t keySize = std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 17, in.size() - 1);
    const std::string_view key = in.substr(1, keySize);
    const std::string_view rest = in.substr(1 + keySize);

    checkDecode(in);
    checkEscape(in);
    checkQuery(key, rest, rest.substr(0, rest.size() / 2));
    return 0;
}
