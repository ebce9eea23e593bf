// The port probe of start-up: the first of twenty ports that can be bound. Called from main on the
// main thread; tested without running the program.
#pragma once

#include "util/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace harlume {

inline constexpr int portTries = 20;

// The `i`th port tried from `first`. No range check is made on the requested port; near the end
// of the 64-bit range the numbers wrap instead of overflowing.
constexpr std::int64_t triedPort(std::int64_t first, int i)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(i));
}

// Binds `acceptor` to the first port of `first`, first+1, ... that can be bound (twenty tries)
// and returns it. A try of port 0 binds a port of the system's choice, and that port is returned.
// When no try succeeds, the last try's failure.
[[nodiscard]] Result<int> probePorts(
    boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t first);

} // namespace harlume
