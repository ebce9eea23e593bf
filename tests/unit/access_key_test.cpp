// The access key on its own: the form of a made key, which typed texts match it, the cookie value
// that stands for it, which peers count as this computer, and the options that turn it on.
#include "http/access_key.hpp"

#include "http/key_gate.hpp"
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace harlume {
namespace {

using http::AccessKey;
using http::KeyOrigin;

// Seven groups of four are 28 characters, each one of 32 possible, so a key has room for 28 * 5 =
// 140 bits. With that many, a repeat among twenty keys points to the random source and not to
// chance.
TEST(AccessKey, AMadeKeyIsSevenGroupsOfBase32FromTheRandomSource)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const Result<AccessKey> made = AccessKey::make();
        ASSERT_TRUE(made.ok());
        EXPECT_TRUE(std::regex_match(made->text(), std::regex("[A-Z2-7]{4}(-[A-Z2-7]{4}){6}")))
            << made->text();
        EXPECT_EQ(made->origin(), KeyOrigin::made);
        // The set drops duplicates, so it reaches 20 only when no two of the made keys were equal.
        seen.insert(made->text());
    }
    EXPECT_EQ(seen.size(), 20u);
}

// The key's origin decides how strictly a typed text is compared. For a made key, case, dashes,
// blanks and line ends do not matter. A given key is only freed of the blanks and line ends around
// it; its case and inner spaces count. For both, one character too few or too many is a mismatch.
TEST(AccessKey, WhatATypedKeyMustBe)
{
    const AccessKey made("ABCD-EFGH-2345-67AB-CDEF-GHIJ-KLMN", KeyOrigin::made);
    const AccessKey given("Open Sesame 1234", KeyOrigin::given);
    const struct {
        // A reference, so both keys above have to outlive the table.
        const AccessKey& key;
        std::string typed;
        bool matches;
    } cases[] = {
        {made, "ABCD-EFGH-2345-67AB-CDEF-GHIJ-KLMN", true},
        {made, "abcdefgh234567abcdefghijklmn", true},
        {made, " abcd efgh 2345 67ab cdef ghij klmn\n", true},
        {made, "ABCD-EFGH-2345-67AB-CDEF-GHIJ-KLM", false},
        {made, "ABCD-EFGH-2345-67AB-CDEF-GHIJ-KLMNO", false},
        {made, "ABCD-EFGH-2345-67AB-CDEF-GHIJ-KLMM", false},
        {made, "", false},
        {given, "Open Sesame 1234", true},
        {given, "\tOpen Sesame 1234 \r\n", true},
        {given, "open sesame 1234", false},
        {given, "OpenSesame1234", false},
        {given, "Open Sesame 123", false},
        {given, "Open Sesame 12345", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key.matches(c.typed), c.matches) << "\"" << c.typed << "\"";
}

// The token is 64 hex digits, the length of 32 bytes, and follows the same reading of the key as
// matches() does: blanks around a given key leave it unchanged, while a capital N at the end gives
// another token.
TEST(AccessKey, TheTokenStandsForTheKeyWithoutShowingIt)
{
    const AccessKey a("first key of sixteen", KeyOrigin::given);
    const AccessKey sameA(" first key of sixteen ", KeyOrigin::given);
    const AccessKey b("first key of sixteeN", KeyOrigin::given);
    EXPECT_TRUE(std::regex_match(a.token(), std::regex("[0-9a-f]{64}"))) << a.token();
    EXPECT_EQ(a.token(), sameA.token());
    EXPECT_NE(a.token(), b.token());
    EXPECT_EQ(a.token().find("first"), std::string::npos);
    EXPECT_TRUE(a.matchesToken(a.token()));
    EXPECT_FALSE(a.matchesToken(b.token()));
    // Without its first digit the token is 63 digits long and must fail. Nor is the key's own text
    // accepted where its token is expected.
    EXPECT_FALSE(a.matchesToken(a.token().substr(1)));
    EXPECT_FALSE(a.matchesToken(a.text()));
    // A made key's token does not depend on how it is written.
    EXPECT_EQ(AccessKey("ABCD-EFGH-2345-67AB-CDEF-GHIJ-KLMN", KeyOrigin::made).token(),
        AccessKey("abcdefgh234567abcdefghijklmn", KeyOrigin::made).token());
}

TEST(AccessKey, LoopbackPeers)
{
    const struct {
        const char* remote;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:5000", true},
        {"127.8.9.10:1", true},
        {"[::1]:5000", true},
        {"[::ffff:127.0.0.1]:5000", true},
        {"192.168.1.9:5000", false},
        {"[::ffff:192.168.1.9]:5000", false},
        {"[fe80::1]:5000", false},
        {"[::]:5000", false},
        {"localhost:5000", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::isLoopbackPeer(c.remote), c.loopback) << c.remote;
}

// A key option on the command line beats the environment, and when -key is repeated the last one
// decides. An empty variable acts like an unset one. Blanks around a given key are gone by the
// time it is stored.
TEST(KeyOption, FromTheCommandLineOrTheEnvironment)
{
    const struct {
        std::vector<std::string_view> args;
        std::optional<std::string_view> environment;
        KeyMode mode;
        std::string given;
    } cases[] = {
        {{}, std::nullopt, KeyMode::off, ""},
        {{}, "", KeyMode::off, ""},
        {{"-key"}, std::nullopt, KeyMode::make, ""},
        {{"--key", "-headless"}, std::nullopt, KeyMode::make, ""},
        {{"-key=sixteen characters"}, std::nullopt, KeyMode::given, "sixteen characters"},
        {{"-key= padded by blanks  "}, std::nullopt, KeyMode::given, "padded by blanks"},
        {{"-key=ключ из шестнадцати"}, std::nullopt, KeyMode::given, "ключ из шестнадцати"},
        {{}, "from the environment", KeyMode::given, "from the environment"},
        {{"-key"}, "from the environment", KeyMode::make, ""},
        {{"-key=from the command line"}, "from the environment", KeyMode::given, "from the command line"},
        {{"-key=sixteen characters", "-key"}, std::nullopt, KeyMode::make, ""},
        // A separate word is not the key's value: it ends the options, as for a boolean.
        {{"-key", "sixteen characters"}, std::nullopt, KeyMode::make, ""},
    };
    for (const auto& c : cases) {
        const ParsedOptions p = parseOptions(c.args, c.environment);
        // The options are worth comparing only after a successful parse, so a failure here ends
        // the whole test. The label asks for an empty list first, because args[0] does not exist
        // there.
        ASSERT_EQ(p.result, ParseResult::run) << (c.args.empty() ? "" : c.args[0]) << ": " << p.error;
        EXPECT_EQ(p.options.key, c.mode) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(p.options.givenKey, c.given);
    }
}

// The 16 characters are counted after trimming: "fifteen chars" has 13, and the five blanks on
// each side would lift it to 23 if they counted.
TEST(KeyOption, AGivenKeyOfFewerThanSixteenCharactersIsRefused)
{
    const struct {
        std::vector<std::string_view> args;
        std::optional<std::string_view> environment;
        std::string_view message;
    } cases[] = {
        {{"-key=fifteen chars"}, std::nullopt, "-key: a given key needs at least 16 characters"},
        {{"-key="}, std::nullopt, "-key: a given key needs at least 16 characters"},
        {{"-key=     fifteen chars     "}, std::nullopt, "-key: a given key needs at least 16 characters"},
        // Characters, not bytes: 15 Cyrillic letters are 30 bytes.
        {{"-key=ключключключклю"}, std::nullopt, "-key: a given key needs at least 16 characters"},
        {{}, "fifteen chars!!", "HARLUME_KEY: a given key needs at least 16 characters"},
        {{"-headless"}, "short", "HARLUME_KEY: a given key needs at least 16 characters"},
    };
    for (const auto& c : cases) {
        const ParsedOptions p = parseOptions(c.args, c.environment);
        EXPECT_EQ(p.result, ParseResult::error) << p.error;
        // Only the start is compared. It names where the refused key came from, -key or
        // HARLUME_KEY.
        EXPECT_TRUE(p.error.starts_with(c.message)) << p.error;
    }
    // The command line's key wins, so a short one in the environment is never looked at.
    EXPECT_EQ(parseOptions(std::vector<std::string_view>{"-key"}, "short").result, ParseResult::run);
    EXPECT_NE(usageText().find("-key[=string]"), std::string::npos);
}

} // namespace
} // namespace harlume
