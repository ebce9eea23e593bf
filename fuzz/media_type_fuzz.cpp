// libFuzzer target for parseMediaType and multipartBoundary: checks the shape of every result,
// that parameters written back as quoted-strings parse to the same values, and that the input's
// bytes sent as an extended (and continued) Content-Disposition filename come back exactly when
// they are valid UTF-8.
// Built with clang -fsanitize=fuzzer only; single-threaded.
#include "http/media_type.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using namespace harlume::http;

namespace {

// Says which invariant broke before stopping, so a crash file explains itself.
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);                \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

bool hasUpper(std::string_view s)
{
    for (char c : s) {
        if (c >= 'A' && c <= 'Z')
            return true;
    }
    return false;
}

bool hasCtl(std::string_view s)
{
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

// Strict UTF-8 (RFC 3629), written apart from the parser's own check.
bool validUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (s.size() - i < len)
            return false;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 < lo || b1 > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += len;
    }
    return true;
}

// Percent-escapes all but letters and digits, as an RFC 5987 value.
std::string escapeAll(std::string_view s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The input as a browser's extended filename: alone, split into numbered pieces, and beside a
// plain filename that stands in when the bytes are not UTF-8.
void checkExtendedFilename(std::string_view in)
{
    const bool valid = validUtf8(in);
    const std::string escaped = escapeAll(in);
    const std::optional<MediaType> alone
        = parseMediaType("form-data; name=\"f\"; filename*=UTF-8''" + escaped);
    CHECK(alone && alone->type == "form-data" && !alone->paramsDropped);
    CHECK(*alone->param("name") == "f");
    const std::string* f = alone->param("filename");
    CHECK(valid ? f != nullptr && *f == in : f == nullptr);

    // Numbered pieces, given out of order: the input split at half its length (never inside an
    // escape) with "A" behind it, then a plain piece.
    const std::size_t cut = escapeAll(in.substr(0, in.size() / 2)).size();
    const std::string pieces = "attachment; filename*2=B; filename*0*=utf-8'en'" + escaped.substr(0, cut)
        + "; filename*1*=" + escaped.substr(cut) + "%41; filename=\"plain.txt\"";
    const std::optional<MediaType> continued = parseMediaType(pieces);
    CHECK(continued && continued->type == "attachment" && !continued->paramsDropped);
    f = continued->param("filename");
    CHECK(f != nullptr && *f == (valid ? std::string(in) + "AB" : "plain.txt"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    checkExtendedFilename(in);
    const std::optional<MediaType> mt = parseMediaType(in);
    const std::optional<std::string> boundary = multipartBoundary(in);
    if (!mt) {
        CHECK(!boundary);
        return 0;
    }
    CHECK(!mt->type.empty() && !hasUpper(mt->type));
    CHECK(!mt->paramsDropped || mt->params.empty());
    std::set<std::string> names;
    std::string rewritten = mt->type;
    std::size_t kept = 0;
    for (const MediaParam& p : mt->params) {
        CHECK(!p.name.empty() && !hasUpper(p.name));
        CHECK(names.insert(p.name).second);
        CHECK(mt->param(p.name) == &p.value);
        if (p.name.find('*') != std::string::npos || hasCtl(p.value))
            continue;
        rewritten += "; " + p.name + "=\"";
        for (char c : p.value) {
            if (c == '"' || c == '\\')
                rewritten += '\\';
            rewritten += c;
        }
        rewritten += '"';
        ++kept;
    }
    const std::optional<MediaType> again = parseMediaType(rewritten);
    CHECK(again && again->type == mt->type && !again->paramsDropped && again->params.size() == kept);
    for (const MediaParam& p : again->params)
        CHECK(*mt->param(p.name) == p.value);

    const bool multipart = mt->type == "multipart/form-data" || mt->type == "multipart/mixed";
    const std::string* b = mt->param("boundary");
    const bool expectBoundary = multipart && b != nullptr && !b->empty() && b->size() <= kMaxBoundary;
    CHECK(boundary.has_value() == expectBoundary);
    if (boundary)
        CHECK(*boundary == *b);
    return 0;
}
