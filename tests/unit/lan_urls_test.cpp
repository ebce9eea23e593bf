// The start-up lines that tell where phones should go, for address lists as lanIPs could return
// them (the machine running the tests may have any or none).
#include "main/lan_urls.hpp"

#include <gtest/gtest.h>

namespace harlume {
namespace {

TEST(LanUrls, OneLinePerAddressInTheGivenOrderOrOneSayingWhyNone)
{
    const std::string none = "[harlume] no LAN address: this computer is on no Wi-Fi or wired local network "
                             "(no private address 10.x, 172.16-31.x or 192.168.x on an active interface)";
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> ips;
        int port;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"absent list", std::nullopt, 9460, {none}},
        {"empty list", std::vector<std::string>{}, 9460, {none}},
        {"one address", std::vector<std::string>{"192.168.1.9"}, 9460,
            {"[harlume] http://192.168.1.9:9460/"}},
        {"text order kept", std::vector<std::string>{"10.0.0.5", "192.168.1.10", "192.168.1.9"}, 9461,
            {"[harlume] http://10.0.0.5:9461/", "[harlume] http://192.168.1.10:9461/",
                "[harlume] http://192.168.1.9:9461/"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lanUrlMessages(c.ips, c.port), c.lines) << c.name;
}

} // namespace
} // namespace harlume
