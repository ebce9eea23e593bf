// Fuzz target for safeName: every result is a safe name (never empty, "." or "..", none of
// / \ NUL < > : " | ? *, no "." or blank at either end), and it is the browser's last name
// element with only reserved characters replaced and only white space, dots and blanks cut
// from its ends: white space first, then dots and blanks, once each. Input: the file name.
#include "filetransfer/paths.hpp"
#include "fuzz_support.hpp"

#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace harlume;

constexpr std::string_view reserved("<>:\"/\\|?*", 9);

bool isSafeName(std::string_view s)
{
    if (s.empty() || s == "." || s == "..")
        return false;
    for (const char c : s) {
        if (c == '\0' || reserved.find(c) != std::string_view::npos)
            return false;
    }
    return s.front() != '.' && s.front() != ' ' && s.back() != '.' && s.back() != ' ';
}

// The size of the White_Space character at the start of `s`, or 0 (also for an invalid byte).
std::size_t whiteSpaceAt(std::string_view s)
{
    const utf8::Decoded d = utf8::decode(s);
    if (d.size == 0 || (d.rune == utf8::replacement && d.size == 1) || !utf8::isWhiteSpace(d.rune))
        return 0;
    return d.size;
}

bool isDotOrBlank(char c)
{
    return c == '.' || c == ' ';
}

bool allDotsOrBlanks(std::string_view s)
{
    return s.find_first_not_of(". ") == std::string_view::npos;
}

// The text before the result: a maximal run of white space, then dots and blanks. When no dot
// or blank follows, the white-space run has to reach the result, which then cannot start with
// white space.
bool validHead(std::string_view head, std::string_view result)
{
    std::size_t n = 0;
    while (n < head.size() && whiteSpaceAt(head.substr(n)) > 0)
        n += whiteSpaceAt(head.substr(n));
    const std::string_view rest = head.substr(std::min(n, head.size()));
    if (!allDotsOrBlanks(rest))
        return false;
    return !rest.empty() || whiteSpaceAt(result) == 0;
}

// The text after the result: dots and blanks, then a run of white space to the end. When no
// dot or blank precedes that run, the result cannot end with white space.
bool validTail(std::string_view result, std::string_view tail)
{
    std::size_t dots = 0;
    while (dots < tail.size() && isDotOrBlank(tail[dots]))
        ++dots;
    // Blanks are white space too: the dots-and-blanks part ends with its last dot.
    std::size_t lastDot = tail.substr(0, dots).rfind('.');
    dots = lastDot == std::string_view::npos ? 0 : lastDot + 1;
    for (std::size_t i = dots; i < tail.size();) {
        const std::size_t w = whiteSpaceAt(tail.substr(i));
        if (w == 0)
            return false;
        i += w;
    }
    if (dots > 0)
        return true;
    for (std::size_t i = 0; i < result.size();) {
        const std::size_t w = whiteSpaceAt(result.substr(i));
        const std::size_t step = w > 0 ? w : std::max<std::size_t>(utf8::decode(result.substr(i)).size, 1);
        if (w > 0 && i + step == result.size())
            return false;
        i += step;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string result = filetransfer::safeName(in);
    CHECK(isSafeName(result));

    std::string_view last = in;
    if (const std::size_t cut = last.find_last_of("/\\"); cut != std::string_view::npos)
        last.remove_prefix(cut + 1);
    std::string mapped;
    for (const char c : last) {
        if (c != '\0')
            mapped += reserved.find(c) == std::string_view::npos ? c : '_';
    }

    // Some place of `result` within the mapped name must explain it.
    bool explained = false;
    for (std::size_t at = mapped.find(result); at != std::string::npos && !explained;
         at = mapped.find(result, at + 1)) {
        const std::string_view m(mapped);
        explained = validHead(m.substr(0, at), result) && validTail(result, m.substr(at + result.size()));
    }
    if (!explained) {
        // Only the stand-in for a name with nothing but white space, dots and blanks.
        CHECK(result == "upload");
        std::size_t i = 0;
        while (i < mapped.size()) {
            const std::size_t w = whiteSpaceAt(std::string_view(mapped).substr(i));
            CHECK(w > 0 || mapped[i] == '.');
            i += w > 0 ? w : 1;
        }
    }
    return 0;
}
