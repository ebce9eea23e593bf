// The HTTP/1.1 server: accepts connections on a bound listener and serves each one on a
// thread of its own until the peer goes away or leaves it idle. Knows nothing of routes beyond
// the router. `serve` runs on the caller's thread and returns only when accepting fails.
#pragma once

#include "http/router.hpp"
#include "util/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace harlume::http {

// The bounds of waiting for a request, nginx's client_header_timeout and keepalive_timeout: long
// enough for any phone on a poor link, short enough that silent connections cannot pile up.
// They apply only while a head is awaited; bodies, replies and handlers are never timed.
inline constexpr std::chrono::seconds headTimeout{60};
inline constexpr std::chrono::seconds idleTimeout{75};

// Opens a listening socket on `host` (an IP literal, without brackets, or a name) and `port`.
// Port 0 lets the system choose; read it back from the acceptor. A failure is told in the context
// "listen tcp host:port".
[[nodiscard]] Status listenTcp(
    boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t port);

// Serves `router` on `acceptor` until accepting fails for good; returns that failure. A peer
// address that holds `connectionsPerPeer` connections has its next one closed at once.
[[nodiscard]] Status serve(boost::asio::ip::tcp::acceptor& acceptor, const Router& router);

// Serves one accepted connection to its end, on the calling thread. Throws nothing: what a
// handler throws is logged and answered with 500, and ends this connection alone. A request head
// must arrive within `headTimeout` of its first byte, and the next one start within
// `idleTimeout`; otherwise the connection closes without a reply.
void serveConnection(boost::asio::ip::tcp::socket socket, const Router& router);

} // namespace harlume::http
