// The port probe of start-up: the first of twenty ports that can be bound. Called from main on the
// main thread; tested without running the program.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace harlume {

inline constexpr int portTries = 20;

struct ProbeResult {
    int port = -1; // the bound port; -1 when no try succeeded
    std::int64_t lastTried = 0; // the last port tried, for the fatal log line
    std::string lastError; // the last try's error, for the fatal log line
};

// Binds `acceptor` to the first port of `first`, first+1, ... that can be bound (twenty tries).
// A try of port 0 binds a port of the system's choice, and that port is returned.
ProbeResult probePorts(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t first);

} // namespace harlume
