// Which interface addresses count as the computer's LAN addresses, and in which order they are
// listed: tables of interface listings as the system could report them.
#include "filetransfer/lan_ips.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace harlume::filetransfer {
namespace {

// The ordinary case that the helpers below vary: interface up, not loopback, netmask present. The
// two bools in the middle are `up` and `loopback`, in this order, and the last one is
// `hasNetmask`.
InterfaceAddress v4(std::string name, std::initializer_list<std::uint8_t> bytes)
{
    return {std::move(name), true, false, std::vector<std::uint8_t>(bytes), true};
}

InterfaceAddress v6(std::string name, std::initializer_list<std::uint8_t> bytes)
{
    // Short lists are filled with zeros in front, so {1} becomes fifteen zeros and a 1, which is
    // ::1. The subtraction is unsigned, so `bytes` must not hold more than 16 values.
    std::vector<std::uint8_t> address(16 - bytes.size(), 0);
    address.insert(address.end(), bytes);
    return {std::move(name), true, false, std::move(address), true};
}

// ::ffff:a.b.c.d
InterfaceAddress mapped(std::string name, std::initializer_list<std::uint8_t> bytes)
{
    // Ten zeros, two 0xff and the caller's bytes make a 16-byte address only if exactly four bytes
    // are given.
    std::vector<std::uint8_t> address(10, 0);
    address.push_back(0xff);
    address.push_back(0xff);
    address.insert(address.end(), bytes);
    return {std::move(name), true, false, std::move(address), true};
}

// Takes its argument by value and returns the changed copy, as the next two helpers do. A shared
// entry such as `wifi` therefore stays as it is, and the helpers can be wrapped around v4() inside
// a table row.
InterfaceAddress down(InterfaceAddress a)
{
    a.up = false;
    return a;
}

InterfaceAddress loopbackFlag(InterfaceAddress a)
{
    a.loopback = true;
    return a;
}

// Combined with an address that would otherwise be listed, this shows that the missing netmask
// alone is enough to leave it out.
InterfaceAddress noNetmask(InterfaceAddress a)
{
    a.hasNetmask = false;
    return a;
}

using List = std::optional<std::vector<std::string>>;

// `expected` is nullopt where no address qualifies. An optional that holds an empty list compares
// unequal to nullopt, so returning one would fail the row.
struct Case {
    const char* what;
    std::vector<InterfaceAddress> addresses;
    List expected;
};

TEST(LanIPs, SelectsDistinctPrivateIPv4InTextOrder)
{
    // Serves as the address that qualifies in many rows. Where another entry must be left out, its
    // presence proves that only that entry was dropped and not the whole listing.
    const InterfaceAddress wifi = v4("wlan0", {192, 168, 1, 9});
    const std::vector<Case> cases = {
        {"nothing listed", {}, std::nullopt},
        {"cable and Wi-Fi", {wifi, v4("eth0", {10, 0, 0, 5})},
            std::vector<std::string>{"10.0.0.5", "192.168.1.9"}},
        {"text order, not numeric", {wifi, v4("eth0", {192, 168, 1, 10})},
            std::vector<std::string>{"192.168.1.10", "192.168.1.9"}},
        {"same address on two interfaces", {wifi, v4("eth0", {192, 168, 1, 9})},
            std::vector<std::string>{"192.168.1.9"}},
        {"same address on one interface twice", {wifi, wifi, v4("eth0", {10, 1, 2, 3})},
            std::vector<std::string>{"10.1.2.3", "192.168.1.9"}},
        {"public, shared and benchmark ranges only",
            {v4("eth0", {203, 0, 113, 7}), v4("eth1", {8, 8, 8, 8}), v4("tun0", {100, 64, 0, 1}),
                v4("tun1", {100, 127, 255, 254}), v4("eth2", {198, 18, 0, 1}), v4("eth3", {198, 19, 255, 1})},
            std::nullopt},
        {"IPv6 only",
            {v6("eth0", {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
                v6("eth0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0, 0xff, 0xfe, 0, 0, 1}), v6("lo", {1})},
            std::nullopt},
        // An IPv6 address that merely ends in private-looking bytes is not IPv4-mapped.
        {"IPv4-compatible and NAT64 forms are not mapped",
            {v6("eth0", {192, 168, 1, 9}),
                v6("eth1", {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1})},
            std::nullopt},
        {"IPv4-mapped IPv6", {mapped("eth0", {10, 9, 8, 7})}, std::vector<std::string>{"10.9.8.7"}},
        {"mapped and plain form of one address", {mapped("eth0", {10, 9, 8, 7}), v4("eth1", {10, 9, 8, 7})},
            std::vector<std::string>{"10.9.8.7"}},
        {"mapped public address", {mapped("eth0", {8, 8, 4, 4})}, std::nullopt},
        {"interface down", {down(v4("eth0", {10, 0, 0, 5})), wifi}, std::vector<std::string>{"192.168.1.9"}},
        {"loopback interface with a private address", {loopbackFlag(v4("lo", {10, 0, 0, 5})), wifi},
            std::vector<std::string>{"192.168.1.9"}},
        {"loopback and link-local addresses",
            {v4("lo", {127, 0, 0, 1}), v4("dummy0", {127, 10, 0, 1}), v4("eth0", {169, 254, 3, 4})},
            std::nullopt},
        {"address without netmask", {noNetmask(v4("eth0", {10, 0, 0, 5})), wifi},
            std::vector<std::string>{"192.168.1.9"}},
        {"172.16/12 bounds",
            {v4("a", {172, 15, 255, 255}), v4("b", {172, 16, 0, 0}), v4("c", {172, 31, 255, 255}),
                v4("d", {172, 32, 0, 1}), v4("e", {172, 0, 0, 1}), v4("f", {172, 48, 0, 1})},
            std::vector<std::string>{"172.16.0.0", "172.31.255.255"}},
        {"10/8 and 192.168/16 bounds",
            {v4("a", {9, 255, 255, 255}), v4("b", {10, 255, 255, 255}), v4("c", {11, 0, 0, 0}),
                v4("d", {192, 167, 0, 1}), v4("e", {192, 169, 0, 1}), v4("f", {168, 192, 0, 1}),
                v4("g", {192, 168, 0, 0})},
            std::vector<std::string>{"10.255.255.255", "192.168.0.0"}},
        {"no leading zeros", {v4("eth0", {10, 0, 7, 80})}, std::vector<std::string>{"10.0.7.80"}},
        {"other address families",
            {InterfaceAddress{"x", true, false, {}, true},
                InterfaceAddress{"y", true, false, {10, 0, 0}, true},
                InterfaceAddress{"z", true, false, {10, 0, 0, 1, 0}, true}},
            std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selectLanIPs(c.addresses), c.expected) << c.what;
}

TEST(LanIPs, ThisMachinesListingIsReadAndFiltered)
{
    // Read once and kept, so that the result of lanIPs() can be compared with the filter applied
    // to this listing. The comparison holds as long as the machine's addresses do not change
    // between the two calls.
    const std::vector<InterfaceAddress> all = listInterfaceAddresses();
    // Every network namespace has its loopback interface; it shows that flags and byte order are read.
    const auto lo = std::ranges::find_if(all, [](const InterfaceAddress& a) {
        // The bytes must be in network order. Read the other way round, the address would be 1, 0,
        // 0, 127 and the search would find nothing.
        return a.address == std::vector<std::uint8_t>{127, 0, 0, 1};
    });
    // Must be an ASSERT, because the lines after it dereference `lo`.
    ASSERT_NE(lo, all.end());
    EXPECT_TRUE(lo->up);
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->hasNetmask);

    const List ips = lanIPs();
    EXPECT_EQ(ips, selectLanIPs(all));
    // A machine without a LAN address is a valid place to run this test, so nullopt ends it here
    // without a failure.
    if (!ips)
        return;
    EXPECT_FALSE(ips->empty());
    EXPECT_TRUE(std::ranges::is_sorted(*ips));
    // adjacent_find sees only equal neighbours. Together with the sorted order checked just above,
    // that rules out duplicates anywhere in the list.
    EXPECT_EQ(std::ranges::adjacent_find(*ips), ips->end());
    for (const std::string& ip : *ips) {
        const bool isPrivate = ip.starts_with("10.") || ip.starts_with("192.168.")
            || (ip.starts_with("172.") && std::stoi(ip.substr(4)) >= 16 && std::stoi(ip.substr(4)) <= 31);
        EXPECT_TRUE(isPrivate) << ip;
    }
}

} // namespace
} // namespace harlume::filetransfer
