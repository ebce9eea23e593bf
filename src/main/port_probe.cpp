/*
 * Tries consecutive ports on one acceptor, stopping at the first that listens.
 */
#include "main/port_probe.hpp"

#include "http/server.hpp"

namespace harlume {

Result<int> probePorts(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t first)
{
    Status tried;
    for (int i = 0; i < portTries; ++i) {
        const std::int64_t port = triedPort(first, i);
        tried = http::listenTcp(acceptor, host, port);
        if (tried) {
            boost::system::error_code local;
            // Asks the socket, since port 0 leaves the number to the system; the number tried is
            // the fallback.
            const auto endpoint = acceptor.local_endpoint(local);
            return local ? static_cast<int>(port) : endpoint.port();
        }
    }
    return tried.error();
}

} // namespace harlume
