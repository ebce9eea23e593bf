// ASCII character rules of protocol text (header names, tokens, hex digits), where letter case
// means A-Z alone whatever the locale. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace harlume::ascii {

constexpr char toLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A blank inside a header line: space or horizontal tab.
constexpr bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Blank or line end: space, horizontal tab, CR or LF; what surrounds a value typed or pasted.
constexpr bool isBlankOrLineEnd(char c)
{
    return isBlank(c) || c == '\r' || c == '\n';
}

// `text` without blanks (isBlank) at either end.
std::string_view trimBlanks(std::string_view text);

// `text` without blanks and line ends (isBlankOrLineEnd) at either end.
std::string_view trimBlanksAndLineEnds(std::string_view text);

// A character of an HTTP token (RFC 9110 tchar): header names, media types, parameter names.
constexpr bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `text` with A-Z lowered; every other byte as it is.
std::string toLower(std::string_view text);

// True when `a` and `b` differ at most in the letter case of A-Z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The value of a hex digit (either case), or -1 for any other character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace harlume::ascii
