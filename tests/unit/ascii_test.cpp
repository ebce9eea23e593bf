#include "util/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace harlume::ascii {
namespace {

using namespace std::literals;

TEST(AsciiTrim, TakesOnlyItsOwnCharactersFromTheEnds)
{
    struct Case {
        std::string_view in;
        std::string_view blanks; // trimBlanks
        std::string_view blanksAndLineEnds; // trimBlanksAndLineEnds
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t ", "", ""},
        {"\r\n", "\r\n", ""},
        {" a ", "a", "a"},
        {"\ta b\t", "a b", "a b"},
        {" \r\n key \r\n", "\r\n key \r\n", "key"},
        {"a \t b", "a \t b", "a \t b"}, // inside stays
        {"\v a \f", "\v a \f", "\v a \f"}, // vertical tab and form feed are neither
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"}, // nor is a byte of a non-breaking space
        {" \0 "sv, "\0"sv, "\0"sv},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimBlanks(c.in), c.blanks) << c.in;
        EXPECT_EQ(trimBlanksAndLineEnds(c.in), c.blanksAndLineEnds) << c.in;
    }
}

} // namespace
} // namespace harlume::ascii
