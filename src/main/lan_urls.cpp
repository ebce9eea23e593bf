#include "main/lan_urls.hpp"

namespace harlume {

std::string pageUrl(const std::string& ip, int port, const std::string& fragment)
{
    return "http://" + ip + ":" + std::to_string(port) + "/" + fragment;
}

std::vector<std::string> lanUrlMessages(
    const std::optional<std::vector<std::string>>& ips, int port, const std::string& fragment)
{
    if (!ips || ips->empty())
        // What the page says in the same case, with the ranges that count.
        return {"[harlume] no LAN address: this computer is on no Wi-Fi or wired local network "
                "(no private address 10.x, 172.16-31.x or 192.168.x on an active interface)"};
    std::vector<std::string> messages;
    for (const std::string& ip : *ips)
        messages.push_back("[harlume] " + pageUrl(ip, port, fragment));
    return messages;
}

} // namespace harlume
