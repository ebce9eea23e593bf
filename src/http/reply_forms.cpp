/*
 * Fills in the headers and status of the common JSON and error replies and sends them through
 * Reply::send, which adds the length.
 */
#include "http/reply_forms.hpp"

#include <string>

namespace harlume::http {

void writeJSON(Reply& reply, json::Writer& json)
{
    reply.setHeader("Content-Type", "application/json");
    reply.send(json.lineFeed().str());
}

void errorReply(Reply& reply, std::string_view message, unsigned status)
{
    reply.removeHeader("Content-Length");
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    // Keeps a browser from guessing another type, such as HTML, from the message text.
    reply.setHeader("X-Content-Type-Options", "nosniff");
    reply.setStatus(status);
    std::string body(message);
    body += '\n';
    reply.send(body);
}

void errorReply(Reply& reply, const Refusal& refusal)
{
    errorReply(reply, refusal.message, refusal.status);
}

void jsonErrorReply(Reply& reply, std::string_view message, unsigned status)
{
    reply.removeHeader("Content-Length");
    // writeJSON sends the reply at once, so the status has to be set before it.
    reply.setStatus(status);
    json::Writer json;
    json.beginObject().key("error").value(message).key("ok").value(false).endObject();
    writeJSON(reply, json);
}

} // namespace harlume::http
