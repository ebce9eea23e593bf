// Fuzz target for the shared-folder path rules: confined paths stay inside the shared folder and
// lead back to themselves, only climbing paths are refused, safe names obey the name rules, and
// cleaning is idempotent.
// Input: first byte picks the shared folder, the rest is the client path or file name.
#include "filetransfer/paths.hpp"

#include "util/clean_path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using harlume::cleanPath;
using namespace harlume::filetransfer;

void fail(const char* what, std::string_view input)
{
    std::fprintf(stderr, "property broken: %s (input %zu bytes)\n", what, input.size());
    std::abort();
}

bool isSafeName(std::string_view s)
{
    if (s.empty() || s == "." || s == "..")
        return false;
    for (const char c : s) {
        switch (c) {
        case '/':
        case '\\':
        case '\0':
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '?':
        case '*': return false;
        default: break;
        }
    }
    return s.front() != '.' && s.front() != ' ' && s.back() != '.' && s.back() != ' ';
}

// Whether the client path has a ".." element, with either separator.
bool climbs(std::string_view path)
{
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t end = path.find_first_of("/\\", i);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(i, end - i) == "..")
            return true;
        i = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static constexpr std::string_view roots[] = {"/srv/share", "/srv/share/", "/", "/a/./b/..", "share"};
    const std::string_view root = roots[data[0] % std::size(roots)];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string cleaned = cleanPath(input);
    if (cleanPath(cleaned) != cleaned)
        fail("cleanPath is not idempotent", input);

    const std::string got = resolveWithin(root, input);
    if (got.empty() && !climbs(input))
        fail("path without a \"..\" element refused", input);
    if (!got.empty()) {
        const auto absRoot = absolutePath(root);
        if (!absRoot)
            fail("confined path without a readable working directory", input);
        const bool inside
            = got == *absRoot || (*absRoot == "/" ? got.front() == '/' : got.starts_with(*absRoot + "/"));
        if (!inside)
            fail("confined path outside the shared folder", input);
        if (cleanPath(got) != got)
            fail("confined path not clean", input);
        // Only an absolute shared folder hands out client paths (the listing's case).
        if (root.front() == '/') {
            const std::string client = relToRoot(root, got);
            if (client == ".." || client.starts_with("../"))
                fail("client path of a confined path leaves the shared folder", input);
            if (resolveWithin(root, client) != got)
                fail("client path does not lead back", input);
        }
    }

    if (!isSafeName(safeName(input)))
        fail("safeName broke the name rules", input);
    return 0;
}
