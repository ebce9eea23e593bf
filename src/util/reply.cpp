/*
 * Sends JSON and plain-text error replies, setting the headers first and then passing the body,
 * ended by a line feed, to send in one piece.
 */
#include "util/reply.hpp"

#include <string>

namespace harlume {

void writeJSON(http::Reply& reply, const json::Writer& json)
{
    reply.setHeader("Content-Type", "application/json");
    std::string body;
    body.reserve(json.str().size() + 1);
    body += json.str();
    body += '\n';
    reply.send(body);
}

void errorReply(http::Reply& reply, std::string_view message, unsigned status)
{
    // A length set earlier for another body would not match this one.
    reply.removeHeader("Content-Length");
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    reply.setHeader("X-Content-Type-Options", "nosniff");
    reply.setStatus(status);
    std::string body(message);
    body += '\n';
    reply.send(body);
}

} // namespace harlume
