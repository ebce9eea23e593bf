/*
 * Captures what logOneLine writes to standard error, takes off the time stamp and compares the
 * rest byte for byte. The point of the table is that a message comes out as one line whatever
 * control characters it holds.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

namespace harlume {
namespace {

using namespace std::literals;

// What logOneLine writes to standard error for `message`, without its time stamp.
std::string logged(std::string_view message)
{
    testing::internal::CaptureStderr();
    logOneLine(message);
    const std::string line = testing::internal::GetCapturedStderr();
    std::smatch stamp;
    EXPECT_TRUE(std::regex_search(line, stamp, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
        << line;
    // A stamp such as "2026/01/01 00:00:00 " takes 20 characters. If none was found, the match has
    // length 0 and the whole line is returned.
    return line.substr(static_cast<std::size_t>(stamp.length()));
}

TEST(LogOneLine, ControlCharactersCannotStartALineOfTheirOwn)
{
    struct Case {
        std::string_view message;
        std::string_view written;
    };
    // The only real line feed in each expected text is the last character. The NUL row needs the
    // sv suffix, which keeps the bytes after the NUL.
    const Case cases[] = {
        {"[harlume] upload: a.txt stays hidden", "[harlume] upload: a.txt stays hidden\n"},
        {"a\nb", "a\\x0ab\n"},
        {"x\r\n2026/01/01 00:00:00 [harlume] fake", "x\\x0d\\x0a2026/01/01 00:00:00 [harlume] fake\n"},
        {"tab\there\x7f\x1b[31m", "tab\\x09here\\x7f\\x1b[31m\n"}, {"nul \0 byte"sv, "nul \\x00 byte\n"},
        {"trailing line feed\n", "trailing line feed\\x0a\n"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff\n"}, // bytes past ASCII pass as they are
    };
    for (const Case& c : cases)
        EXPECT_EQ(logged(c.message), c.written);
}

} // namespace
} // namespace harlume
