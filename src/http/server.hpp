// The HTTP/1.1 server: accepts connections on a bound listener and serves each one on a
// thread of its own until the peer goes away. Knows nothing of routes beyond the router.
// `serve` runs on the caller's thread and returns only when accepting fails.
#pragma once

#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <system_error>

namespace harlume::http {

// Opens a listening socket on `host` (an IP literal, without brackets, or a name) and `port`.
// Port 0 lets the system choose; read it back from the acceptor.
std::error_code listenTcp(
    boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t port);

// Serves `router` on `acceptor` until accepting fails for good; returns that error.
std::error_code serve(boost::asio::ip::tcp::acceptor& acceptor, const Router& router);

// Serves one accepted connection to its end, on the calling thread. Throws nothing: what a
// handler throws is logged and answered with 500, and ends this connection alone.
void serveConnection(boost::asio::ip::tcp::socket socket, const Router& router);

} // namespace harlume::http
