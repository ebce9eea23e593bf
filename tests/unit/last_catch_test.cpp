#include "main/last_catch.hpp"

#include <gtest/gtest.h>

#include <new>
#include <system_error>

namespace harlume {
namespace {

TEST(LastCatch, PassesTheResultThrough)
{
    EXPECT_EQ(runOrExit([] { return 2; }), 2);
}

// Each escaping exception: one time-stamped log line and status 1, where std::terminate would abort.
TEST(LastCatchDeathTest, AnEscapingExceptionExitsOneWithOneLogLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<int()> body;
        const char* line; // a regex for everything after the date and time
    };
    const std::vector<Case> cases = {
        {"system_error",
            []() -> int {
                throw std::system_error(std::make_error_code(std::errc::address_in_use), "listen");
            },
            "\\[harlume\\] stopped: listen: Address already in use\n$"},
        {"bad_alloc", []() -> int { throw std::bad_alloc(); }, "\\[harlume\\] stopped: std::bad_alloc\n$"},
        {"not a std::exception", []() -> int { throw 42; },
            "\\[harlume\\] stopped: an exception of unknown type\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT((void)runOrExit(c.body), ::testing::ExitedWithCode(1),
            std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ") + c.line);
    }
}

} // namespace
} // namespace harlume
