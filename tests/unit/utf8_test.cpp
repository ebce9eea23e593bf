#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace harlume::utf8 {
namespace {

TEST(Utf8TrimSpace, TrimsWhiteSpaceAndStopsAtAnythingElse)
{
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ""}, {" \t\r\n\v\f", ""},
        {"\xc2\xa0name\xe3\x80\x80", "name"}, // no-break space, ideographic space
        {"\xe2\x80\x8a a \xc2\x85", "a"}, // hair space, next line
        {"\xef\xbf\xbd x \xef\xbf\xbd", "\xef\xbf\xbd x \xef\xbf\xbd"}, // a real U+FFFD stays
        {" \xff x \xff ", "\xff x \xff"}, // invalid bytes stop the trimming
        {" \xc2 x \xa0 ", "\xc2 x \xa0"}, // halves of a no-break space are invalid bytes
        {"\xe2\x80\x8b x", "\xe2\x80\x8b x"}, // zero width space is no White_Space
    };
    for (const Case& c : cases)
        EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Utf8ToLower, LowersEveryCharacterAndReplacesInvalidBytes)
{
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ""}, {"ABC xyz 09[@]", "abc xyz 09[@]"}, {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"}, // ÉTÉ
        {"\xce\xa3\xce\x9f\xce\xa6", "\xcf\x83\xce\xbf\xcf\x86"}, // ΣΟΦ
        {"\xd0\x96\xd0\xb6", "\xd0\xb6\xd0\xb6"}, // Жж
        {"\xef\xbc\xa1", "\xef\xbd\x81"}, // fullwidth A
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"}, // Deseret long I, four bytes
        {"\xe4\xb8\xad", "\xe4\xb8\xad"}, // no case
        {"A\xffZ", "a\xef\xbf\xbdz"}, {"\xc3", "\xef\xbf\xbd"}, // cut short
        {"\xc0\xc1", "\xef\xbf\xbd\xef\xbf\xbd"}, // overlong leads
    };
    for (const Case& c : cases)
        EXPECT_EQ(toLower(c.in), c.want) << c.in;
}

} // namespace
} // namespace harlume::utf8
