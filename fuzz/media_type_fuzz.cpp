// libFuzzer target for parseMediaType and multipartBoundary: checks the shape of every result,
// that parameters written back as quoted-strings parse to the same values, and that the input's
// bytes sent as an extended (and continued) Content-Disposition filename come back exactly when
// they are valid UTF-8.
// Built with clang -fsanitize=fuzzer only; single-threaded.
#include "fuzz_support.hpp"
#include "http/media_type.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using namespace harlume::http;

namespace {

using namespace harlume::fuzz;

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
    const bool expectBoundary = multipart && b != nullptr && !b->empty() && b->size() <= maxBoundary;
    CHECK(boundary.has_value() == expectBoundary);
    if (boundary)
        CHECK(*boundary == *b);
    return 0;
}
