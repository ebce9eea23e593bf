/*
 * Runs a table of address strings through parseListenAddress and compares the host and port it
 * returns. Each call gets the same fallback host and port, so a row shows which half of the input
 * was used and which half was replaced.
 */
#include "main/listen_address.hpp"

#include <gtest/gtest.h>

namespace harlume {
namespace {

TEST(ListenAddress, FollowsTheAddressTable)
{
    struct Case {
        std::string_view addr;
        std::string_view host;
        std::int64_t port;
    };
    const Case cases[] = {
        {"0.0.0.0:9460", "0.0.0.0", 9460},
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {":8080", "0.0.0.0", 8080},
        {"8080", "0.0.0.0", 8080},
        {"+8080", "0.0.0.0", 8080},
        {"-1", "0.0.0.0", -1},
        {"127.0.0.1:", "127.0.0.1", 9460},
        {"127.0.0.1:abc", "127.0.0.1", 9460},
        {"localhost", "0.0.0.0", 9460},
        {"localhost:9000", "localhost", 9000},
        {"", "0.0.0.0", 9460},
        {":", "0.0.0.0", 9460},
        {"::1", "0.0.0.0", 9460}, // unbracketed IPv6 does not split
        {"[::1]:9460", "::1", 9460},
        {"[::1]:", "::1", 9460},
        {"[::1]", "0.0.0.0", 9460},
        {"[::1]x:80", "0.0.0.0", 9460},
        {"a]:80", "0.0.0.0", 9460},
        {"[a[b]:80", "0.0.0.0", 9460},
        {"h:99999", "h", 99999}, // no range check here; binding fails later
        {"h:9223372036854775808", "h", 9460}, // does not fit 64 bits
        {"h:+-1", "h", 9460},
        {"h: 80", "h", 9460},
        {"12ab", "0.0.0.0", 9460},
    };
    for (const auto& c : cases) {
        const ListenAddress hp = parseListenAddress(c.addr, "0.0.0.0", 9460);
        EXPECT_EQ(hp.host, c.host) << "addr: " << c.addr;
        EXPECT_EQ(hp.port, c.port) << "addr: " << c.addr;
    }
}

} // namespace
} // namespace harlume
