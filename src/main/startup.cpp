#include "main/startup.hpp"

#include "http/server.hpp"
#include "main/host_port.hpp"
#include "util/reply.hpp"
#include "util/static_reply.hpp"

namespace harlume {

ProbeResult probePorts(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::int64_t first)
{
    ProbeResult result;
    for (int i = 0; i < portTries; ++i) {
        // No range check is made on the requested port; near the end of the 64-bit range the
        // numbers wrap instead of overflowing.
        const auto port = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(i));
        result.lastTried = port;
        const std::error_code ec = http::listenTcp(acceptor, host, port);
        if (!ec) {
            boost::system::error_code local;
            const auto endpoint = acceptor.local_endpoint(local);
            result.port = local ? static_cast<int>(port) : endpoint.port();
            return result;
        }
        result.lastError = "listen tcp " + joinHostPort(host, port) + ": " + ec.message();
    }
    return result;
}

void registerRoutes(http::Router& router, const filetransfer::Context& context)
{
    filetransfer::registerLanfile(router, context);
    // clang-format off
    router.handle("/",              [](const http::Request& request, http::Reply& reply) {
        if (request.path == "/")
            pageReply(reply);
        else
            errorReply(reply, "404 page not found", 404);
    });                                                                                             // the page; else 404
    router.handle("/theme.css",     [](const http::Request&, http::Reply& r) { stylesheetReply(r); });    // palette
    router.handle("/vue.global.js", [](const http::Request&, http::Reply& r) { scriptLibraryReply(r); }); // script library
    // clang-format on
}

} // namespace harlume
