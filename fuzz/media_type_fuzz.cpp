// libFuzzer target for parseMediaType and multipartBoundary: checks the shape of every result
// and that parameters written back as quoted-strings parse to the same values.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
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
