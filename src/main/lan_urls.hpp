// What start-up logs after the address line, so that a user on a box without a screen learns
// where phones should go: the page's URL at each LAN address, or why there is none. Called from
// main on the main thread; pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harlume {

// "http://<ip>:<port>/", the page at one address, then `fragment` ("#key=…" or "").
std::string pageUrl(const std::string& ip, int port, const std::string& fragment = {});

// One log message per address, "[harlume] http://<address>:<port>/", in the order given (that of
// lanIPs and the page's address chips); or one message saying that there is no LAN address and
// why, when `ips` is absent or empty. Each URL ends with `fragment`.
std::vector<std::string> lanUrlMessages(
    const std::optional<std::vector<std::string>>& ips, int port, const std::string& fragment = {});

} // namespace harlume
