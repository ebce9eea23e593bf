/*
 * Sends content built into the program: the headers are set first, then the bytes go out in one
 * send.
 */
#include "http/static_reply.hpp"

#include "http/reply_forms.hpp"
#include "util/embedded.hpp"

namespace harlume::http {

void servePage(const Request&, Reply& reply)
{
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    // Browsers may not store the page, so each load asks for it again; the stylesheet and script
    // library go out without this header.
    reply.setHeader("Cache-Control", "no-store");
    reply.send(embedded::page());
}

void servePageOrNotFound(const Request& request, Reply& reply)
{
    if (request.path == "/")
        servePage(request, reply);
    else
        errorReply(reply, "404 page not found", 404);
}

void serveStylesheet(const Request&, Reply& reply)
{
    reply.setHeader("Content-Type", "text/css; charset=utf-8");
    reply.send(embedded::stylesheet());
}

void serveScriptLibrary(const Request&, Reply& reply)
{
    reply.setHeader("Content-Type", "application/javascript; charset=utf-8");
    reply.send(embedded::scriptLibrary());
}

} // namespace harlume::http
