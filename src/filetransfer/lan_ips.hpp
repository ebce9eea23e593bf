// The computer's LAN addresses: the private IPv4 addresses of its active, non-loopback interfaces.
// Called by /lanfile/info on every request (and by start-up for its log), from any thread; keeps
// no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harlume::filetransfer {

// One address of one interface, as the system lists it, reduced to what the filter looks at.
struct InterfaceAddress {
    std::string name;
    bool up = false;
    bool loopback = false;
    // 4 bytes for IPv4, 16 for IPv6, empty for any other family.
    std::vector<std::uint8_t> address;
    // Only addresses listed with their mask are interface addresses proper.
    bool hasNetmask = false;
};

// The distinct private IPv4 addresses (10/8, 172.16/12, 192.168/16, IPv4-mapped IPv6 included)
// of the up, non-loopback entries in dotted decimal, sorted as text; nothing when there is none.
std::optional<std::vector<std::string>> selectLanIPs(std::span<const InterfaceAddress> addresses);

// Every address of every interface; empty, with the cause logged, when the system cannot list them.
std::vector<InterfaceAddress> listInterfaceAddresses();

// selectLanIPs over the interfaces as they are now.
std::optional<std::vector<std::string>> lanIPs();

} // namespace harlume::filetransfer
