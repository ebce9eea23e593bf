/*
 * Checks how command-line words become options. Each test hands a word list, without a program
 * name, to parseOptions through one small helper and compares the outcome, the option values or
 * the error text. The usage text is only searched for fragments, so wording around them can change
 * without breaking a test.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace harlume {
namespace {

// Takes the list by value so that a braced list can stand at the call. The words are views of
// string literals, so they stay valid for as long as a result might refer to them.
ParsedOptions parse(std::vector<std::string_view> args)
{
    return parseOptions(args);
}

TEST(Options, AcceptsBothDashFormsAndBothValueForms)
{
    for (const auto& args : std::vector<std::vector<std::string_view>>{
             {"-addr", ":8080"}, {"--addr=:8080"}, {"--addr", ":8080"}, {"-addr=:8080"}}) {
        const ParsedOptions p = parse(args);
        ASSERT_EQ(p.result, ParseResult::run) << args[0];
        EXPECT_EQ(p.options.addr, ":8080");
        EXPECT_FALSE(p.options.headless);
    }
    const ParsedOptions defaults = parse({});
    EXPECT_EQ(defaults.options.addr, "0.0.0.0:9460");
}

TEST(Options, BooleanForms)
{
    EXPECT_TRUE(parse({"-headless"}).options.headless);
    EXPECT_TRUE(parse({"--headless=true"}).options.headless);
    // A later occurrence wins: the first word sets true, the second sets it back.
    EXPECT_FALSE(parse({"-headless", "-headless=false"}).options.headless);
    // A separate word is not a boolean's value: it ends the options.
    const ParsedOptions p = parse({"-headless", "false", "-addr", ":1"});
    EXPECT_TRUE(p.options.headless);
    EXPECT_EQ(p.options.addr, "0.0.0.0:9460");
    EXPECT_EQ(parse({"-headless=maybe"}).result, ParseResult::error);
}

TEST(Options, StopsAtFirstNonOptionOrDoubleDash)
{
    EXPECT_EQ(parse({"x", "-addr", ":1"}).options.addr, "0.0.0.0:9460");
    EXPECT_EQ(parse({"--", "-nonsense"}).result, ParseResult::run);
    // A lone dash counts as a plain word, so the unknown option after it is never looked at.
    EXPECT_EQ(parse({"-", "-nonsense"}).result, ParseResult::run);
    EXPECT_EQ(parse({"-addr", ":1", "rest", "-nonsense"}).options.addr, ":1");
}

TEST(Options, HelpAndErrors)
{
    EXPECT_EQ(parse({"-h"}).result, ParseResult::help);
    EXPECT_EQ(parse({"--help"}).result, ParseResult::help);
    // The expected messages quote the offending word with its dashes as typed.
    const struct {
        std::vector<std::string_view> args;
        std::string_view message;
    } errors[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-addr"}, "flag needs an argument: -addr"},
        {{"---addr=x"}, "bad flag syntax: ---addr=x"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& e : errors) {
        const ParsedOptions p = parse(e.args);
        EXPECT_EQ(p.result, ParseResult::error);
        EXPECT_EQ(p.error, e.message);
    }
}

TEST(Options, UsageNamesEveryOptionWithDefaults)
{
    const std::string usage = usageText();
    EXPECT_NE(usage.find("-addr string"), std::string::npos);
    EXPECT_NE(usage.find("(default \"0.0.0.0:9460\")"), std::string::npos);
    EXPECT_NE(usage.find("-headless\n    \t只跑引擎、不开窗口 (default false)\n"), std::string::npos);
    EXPECT_NE(usage.find("-root string"), std::string::npos);
}

} // namespace
} // namespace harlume
