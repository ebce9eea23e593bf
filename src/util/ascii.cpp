/*
 * Trims, lowers and compares protocol text byte by byte, without a locale. Both trims share one
 * helper and differ only in the predicate; their results are views into the caller's text, which
 * must outlive them.
 */
#include "util/ascii.hpp"

namespace harlume::ascii {

namespace {

template <class Trimmed> std::string_view trimmed(std::string_view text, Trimmed isTrimmed)
{
    while (!text.empty() && isTrimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string_view trimBlanks(std::string_view text)
{
    return trimmed(text, isBlank);
}

std::string_view trimBlanksAndLineEnds(std::string_view text)
{
    return trimmed(text, isBlankOrLineEnd);
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = toLower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Equal lengths are what keep b[i] within bounds below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLower(a[i]) != toLower(b[i]))
            return false;
    return true;
}

} // namespace harlume::ascii
