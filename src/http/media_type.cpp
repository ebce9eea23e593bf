#include "http/media_type.hpp"

#include "util/ascii.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <map>

namespace harlume::http {

namespace {

bool isSpecial(char c)
{
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isCtl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}
// One `key=value` as written, before RFC 2231 resolution.
struct RawParam {
    std::string key; // lower-cased, as written (may end in `*`, `*N`, `*N*`)
    std::string value; // unquoted
};

enum class Lex { ok, malformed };

void skipBlanks(std::string_view s, std::size_t& pos)
{
    while (pos < s.size() && ascii::isBlank(s[pos]))
        ++pos;
}

// A quoted string whose opening quote is at `pos`, unquoted into `out`; `pos` ends past the
// closing quote.
Lex lexQuoted(std::string_view s, std::size_t& pos, std::string& out)
{
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return Lex::ok;
        // Browsers send full Windows paths with bare backslashes ("C:\dir\f.txt"), so a
        // backslash escapes only a character that would need it; otherwise it stays.
        if (c == '\\' && pos < s.size() && isSpecial(s[pos]))
            c = s[pos++];
        if (isCtl(static_cast<unsigned char>(c)) && c != '\t')
            return Lex::malformed;
        out.push_back(c);
    }
    return Lex::malformed; // never closed
}

// An unquoted value at `pos`: everything up to a blank, ';', '"' or control character.
Lex lexBare(std::string_view s, std::size_t& pos, std::string& out)
{
    const std::size_t start = pos;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (isCtl(c) || c == ' ' || c == ';' || c == '"')
            break;
        ++pos;
    }
    if (pos == start)
        return Lex::malformed;
    out.assign(s.substr(start, pos - start));
    return Lex::ok;
}

// One `key=value` whose key starts at `pos`; `pos` ends just past the value.
Lex lexParam(std::string_view s, std::size_t& pos, RawParam& p)
{
    const std::size_t keyStart = pos;
    while (pos < s.size() && ascii::isTokenChar(s[pos]))
        ++pos;
    if (pos == keyStart)
        return Lex::malformed;
    p.key = ascii::toLower(s.substr(keyStart, pos - keyStart));
    skipBlanks(s, pos);
    if (pos == s.size() || s[pos] != '=')
        return Lex::malformed;
    ++pos;
    skipBlanks(s, pos);
    if (pos < s.size() && s[pos] == '"')
        return lexQuoted(s, pos, p.value);
    return lexBare(s, pos, p.value);
}

// Reads `; key=value` pairs from `s` starting at `pos` (just after the type).
Lex lexParams(std::string_view s, std::size_t pos, std::vector<RawParam>& out)
{
    for (;;) {
        skipBlanks(s, pos);
        if (pos == s.size())
            return Lex::ok;
        if (s[pos] != ';')
            return Lex::malformed;
        ++pos;
        skipBlanks(s, pos);
        // Empty pieces (`;;`, a trailing `;`) are common and harmless.
        if (pos == s.size() || s[pos] == ';')
            continue;
        RawParam p;
        if (lexParam(s, pos, p) != Lex::ok)
            return Lex::malformed;
        out.push_back(std::move(p));
    }
}

enum class Decode { ok, unsupported, malformed };

// Appends `in` with its %XX escapes decoded; false for a bad escape.
bool appendDecoded(std::string_view in, std::string& out)
{
    const std::optional<std::string> decoded = percent::decode(in);
    if (decoded)
        out += *decoded;
    return decoded.has_value();
}

enum class Charset { none, utf8, ascii, other };

// Splits `charset'lang'rest` off the first extended piece.
Decode splitCharset(std::string_view in, Charset& cs, std::string_view& rest)
{
    const std::size_t q1 = in.find('\'');
    if (q1 == std::string_view::npos)
        return Decode::malformed;
    const std::size_t q2 = in.find('\'', q1 + 1);
    if (q2 == std::string_view::npos)
        return Decode::malformed;
    const std::string_view name = in.substr(0, q1);
    if (ascii::equalsIgnoringCase(name, "utf-8"))
        cs = Charset::utf8;
    else if (ascii::equalsIgnoringCase(name, "us-ascii"))
        cs = Charset::ascii;
    else
        cs = Charset::other;
    rest = in.substr(q2 + 1);
    return Decode::ok;
}

Decode checkCharset(Charset cs, const std::string& value)
{
    switch (cs) {
    case Charset::other: return Decode::unsupported;
    case Charset::utf8: return utf8::isValid(value) ? Decode::ok : Decode::unsupported;
    case Charset::ascii:
        for (char c : value) {
            if (static_cast<unsigned char>(c) >= 0x80)
                return Decode::unsupported;
        }
        return Decode::ok;
    case Charset::none: break;
    }
    return Decode::ok;
}

Decode decodeExtended(std::string_view in, std::string& out)
{
    Charset cs = Charset::none;
    std::string_view rest;
    if (const Decode d = splitCharset(in, cs, rest); d != Decode::ok)
        return d;
    if (!appendDecoded(rest, out))
        return Decode::malformed;
    return checkCharset(cs, out);
}

struct Segment {
    std::string value;
    bool extended = false;
};

// Everything written for one base name.
struct Family {
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    std::map<unsigned, Segment> segments;
};

Decode joinSegments(const std::map<unsigned, Segment>& segments, std::string& out)
{
    // Pieces after a gap in the numbering cannot be placed; only the run from 0 counts.
    Charset cs = Charset::none;
    unsigned expect = 0;
    for (const auto& [index, seg] : segments) {
        if (index != expect)
            break;
        ++expect;
        if (!seg.extended) {
            out += seg.value;
            continue;
        }
        std::string_view text = seg.value;
        if (index == 0) {
            if (const Decode d = splitCharset(text, cs, text); d != Decode::ok)
                return d;
        }
        if (!appendDecoded(text, out))
            return Decode::malformed;
    }
    if (expect == 0)
        return Decode::unsupported;
    return checkCharset(cs, out);
}

// Splits `name*12*` into base "name", index 12, extended. Returns false for a bad index.
bool classify(std::string_view key, std::string& base, std::optional<unsigned>& index, bool& extended)
{
    extended = !key.empty() && key.back() == '*';
    if (extended)
        key.remove_suffix(1);
    index.reset();
    const std::size_t star = key.rfind('*');
    if (star != std::string_view::npos) {
        const std::string_view digits = key.substr(star + 1);
        bool allDigits = !digits.empty();
        for (char c : digits)
            allDigits = allDigits && c >= '0' && c <= '9';
        if (allDigits) {
            if (digits.size() > 4 || (digits.size() > 1 && digits[0] == '0'))
                return false;
            unsigned n = 0;
            for (char c : digits)
                n = n * 10 + static_cast<unsigned>(c - '0');
            index = n;
            key = key.substr(0, star);
        }
    }
    base.assign(key);
    return !base.empty();
}

enum class Resolve { ok, malformed };

// The parameters grouped by base name, with the names in order of first appearance.
struct Families {
    std::vector<std::string> order;
    std::map<std::string, Family, std::less<>> byName;
};

// Malformed when a key is written twice, has a bad index or no base name, or two keys name the
// same piece.
Resolve group(const std::vector<RawParam>& raw, Families& families)
{
    std::map<std::string_view, bool, std::less<>> seenKeys;
    for (const RawParam& p : raw) {
        if (!seenKeys.emplace(p.key, true).second)
            return Resolve::malformed;
        std::string base;
        std::optional<unsigned> index;
        bool extended = false;
        if (!classify(p.key, base, index, extended))
            return Resolve::malformed;
        auto [it, fresh] = families.byName.try_emplace(base);
        if (fresh)
            families.order.push_back(base);
        Family& f = it->second;
        if (index) {
            // `k*1` and `k*1*` are the same piece written twice.
            if (!f.segments.emplace(*index, Segment{p.value, extended}).second)
                return Resolve::malformed;
        } else if (extended) {
            f.extended = p.value;
        } else {
            f.plain = p.value;
        }
    }
    return Resolve::ok;
}

// The value a family stands for: its extended form, else its continued pieces, else its plain
// form, each only when usable; `value` stays empty when none is.
Resolve familyValue(const Family& f, std::optional<std::string>& value)
{
    if (f.extended) {
        std::string decoded;
        const Decode d = decodeExtended(*f.extended, decoded);
        if (d == Decode::malformed)
            return Resolve::malformed;
        if (d == Decode::ok) {
            value = std::move(decoded);
            return Resolve::ok;
        }
    }
    if (!f.segments.empty()) {
        std::string joined;
        const Decode d = joinSegments(f.segments, joined);
        if (d == Decode::malformed)
            return Resolve::malformed;
        if (d == Decode::ok) {
            value = std::move(joined);
            return Resolve::ok;
        }
    }
    if (f.plain)
        value = *f.plain;
    return Resolve::ok;
}

Resolve resolve(const std::vector<RawParam>& raw, std::vector<MediaParam>& out)
{
    Families families;
    if (group(raw, families) == Resolve::malformed)
        return Resolve::malformed;
    for (const std::string& name : families.order) {
        std::optional<std::string> value;
        if (familyValue(families.byName.find(name)->second, value) == Resolve::malformed)
            return Resolve::malformed;
        if (value)
            out.push_back(MediaParam{name, std::move(*value)});
    }
    return Resolve::ok;
}

} // namespace

const std::string* MediaType::param(std::string_view name) const
{
    for (const MediaParam& p : params) {
        if (ascii::equalsIgnoringCase(p.name, name))
            return &p.value;
    }
    return nullptr;
}

std::optional<MediaType> parseMediaType(std::string_view value)
{
    std::size_t pos = 0;
    while (pos < value.size() && ascii::isBlank(value[pos]))
        ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && (ascii::isTokenChar(value[pos]) || value[pos] == '/')) {
        ++pos;
    }
    if (pos == start)
        return std::nullopt;
    MediaType mt;
    mt.type = ascii::toLower(value.substr(start, pos - start));
    std::size_t after = pos;
    while (after < value.size() && ascii::isBlank(value[after]))
        ++after;
    if (after < value.size() && value[after] != ';')
        return std::nullopt;

    std::vector<RawParam> raw;
    if (lexParams(value, pos, raw) == Lex::malformed || resolve(raw, mt.params) == Resolve::malformed) {
        mt.params.clear();
        mt.paramsDropped = true;
    }
    return mt;
}

std::optional<std::string> multipartBoundary(std::string_view contentType)
{
    const std::optional<MediaType> mt = parseMediaType(contentType);
    if (!mt || (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")) {
        return std::nullopt;
    }
    const std::string* b = mt->param("boundary");
    if (b == nullptr || b->empty() || b->size() > maxBoundary)
        return std::nullopt;
    return *b;
}

} // namespace harlume::http
