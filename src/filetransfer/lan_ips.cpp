/*
 * Reduces the system's interface list to the distinct private IPv4 addresses of the active
 * interfaces, as sorted text. listInterfaceAddresses copies the entries of getifaddrs into plain
 * records, and selectLanIPs filters those records without any system call of its own. lanIPs
 * chains the two on every call and keeps nothing between calls. A failed listing gives an empty
 * list, so callers get the same "nothing" as when no address matches.
 */
#include "filetransfer/lan_ips.hpp"

#include "util/log.hpp"
#include "util/result.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace harlume::filetransfer {

namespace {

using IPv4 = std::array<std::uint8_t, 4>;

// The IPv4 form of an address: itself, or the tail of an IPv4-mapped IPv6 address.
std::optional<IPv4> asIPv4(const std::vector<std::uint8_t>& address)
{
    if (address.size() == 4)
        return IPv4{address[0], address[1], address[2], address[3]};
    static constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.size() == 16 && std::equal(mappedPrefix.begin(), mappedPrefix.end(), address.begin()))
        return IPv4{address[12], address[13], address[14], address[15]};
    return std::nullopt;
}

bool isPrivate(const IPv4& ip)
{
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 pass: 31 & 0xf0 is
    // 16, but 32 & 0xf0 is 32.
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string dotted(const IPv4& ip)
{
    std::string out;
    for (std::size_t i = 0; i < ip.size(); ++i) {
        if (i > 0)
            out += '.';
        out += std::to_string(ip[i]);
    }
    return out;
}

std::vector<std::uint8_t> addressBytes(const sockaddr* sa)
{
    if (sa == nullptr)
        return {};
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied into a local of the right type rather than read through a cast pointer. The
        // address is in network byte order, so its first byte is the first number of the dotted
        // form.
        std::memcpy(&in, sa, sizeof in);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        return {p, p + 4};
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
        return {p, p + 16};
    }
    return {};
}

} // namespace

std::optional<std::vector<std::string>> selectLanIPs(std::span<const InterfaceAddress> addresses)
{
    std::vector<std::string> out;
    for (const InterfaceAddress& a : addresses) {
        if (!a.up || a.loopback || !a.hasNetmask)
            continue;
        const std::optional<IPv4> ip = asIPv4(a.address);
        // Private ranges already leave out loopback (127/8) and link-local (169.254/16).
        if (!ip || !isPrivate(*ip))
            continue;
        std::string text = dotted(*ip);
        // The same address can turn up twice, on two interfaces or once plain and once
        // IPv4-mapped.
        if (std::ranges::find(out, text) == out.end())
            out.push_back(std::move(text));
    }
    if (out.empty())
        return std::nullopt;
    std::ranges::sort(out);
    return out;
}

std::vector<InterfaceAddress> listInterfaceAddresses()
{
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
        logOneLine(
            "[harlume] cannot list the network interfaces: " + Error::fromErrno("getifaddrs").describe());
        return {};
    }
    // Frees the whole list on every way out; the records below hold their own copies of name and
    // bytes.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, &::freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
        // ifa_addr may be null for an interface without an address; that gives no bytes and is
        // skipped too.
        std::vector<std::uint8_t> bytes = addressBytes(ifa->ifa_addr);
        if (bytes.empty())
            continue; // link-layer and other non-IP entries
        out.push_back({ifa->ifa_name != nullptr ? ifa->ifa_name : "", (ifa->ifa_flags & IFF_UP) != 0,
            (ifa->ifa_flags & IFF_LOOPBACK) != 0, std::move(bytes), ifa->ifa_netmask != nullptr});
    }
    return out;
}

std::optional<std::vector<std::string>> lanIPs()
{
    return selectLanIPs(listInterfaceAddresses());
}

} // namespace harlume::filetransfer
