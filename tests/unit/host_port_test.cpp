/*
 * Covers taking "host:port" apart and putting it together again, with the brackets that separate
 * an IPv6 address from its port.
 */
#include "util/host_port.hpp"

#include <gtest/gtest.h>

namespace harlume {
namespace {

// The brackets are taken off the host and remembered in a flag. A missing port and an empty one
// differ: "example" has none, "example:" has an empty one.
TEST(HostPort, SplitsAuthorities)
{
    struct Case {
        std::string_view text;
        std::optional<std::string_view> host; // nothing: refused
        std::optional<std::string_view> port = std::nullopt;
        bool bracketed = false;
    };
    const Case cases[] = {
        {"example:80", "example", "80"},
        {"example", "example"},
        {"example:", "example", ""},
        {":80", "", "80"},
        {"", ""},
        {"[::1]:9460", "::1", "9460", true},
        {"[::1]", "::1", std::nullopt, true},
        {"[::1]:", "::1", "", true},
        {"[]:80", "", "80", true},
        {"::1", std::nullopt}, // an IPv6 address needs brackets
        {"a:b:80", std::nullopt},
        {"[::1]x:80", std::nullopt},
        {"[::1", std::nullopt},
        {"a]:80", std::nullopt},
        {"x[y]:80", std::nullopt},
        {"[a[b]:80", std::nullopt},
        {"[h]:8:0", std::nullopt},
        {"h:8]", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Authority> a = splitAuthority(c.text);
        // Once both sides agree, passing the check below also means that c.host holds a value and
        // may be dereferenced.
        ASSERT_EQ(a.has_value(), c.host.has_value()) << c.text;
        if (!a)
            continue;
        EXPECT_EQ(a->host, *c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->bracketed, c.bracketed) << c.text;
    }
}

// A host with colons gets brackets, otherwise its last group would run into the port.
TEST(HostPort, JoinKeepsIpv6Brackets)
{
    EXPECT_EQ(joinHostPort("::1", 9460), "[::1]:9460");
    EXPECT_EQ(joinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

} // namespace
} // namespace harlume
