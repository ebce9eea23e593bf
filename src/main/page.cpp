/*
 * Answers from the embedded files: each handler sets its headers before sending the body, and only
 * the page forbids caching.
 */
#include "main/page.hpp"

#include "http/reply_forms.hpp"
#include "main/embedded.hpp"

namespace harlume {

void servePage(const http::Request&, http::Reply& reply)
{
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    reply.setHeader("Cache-Control", "no-store");
    reply.send(embedded::page());
}

void servePageOrNotFound(const http::Request& request, http::Reply& reply)
{
    // The match is exact, so "/" gets the page while "/index.html", if routed here, gets the 404.
    if (request.path == "/")
        servePage(request, reply);
    else
        http::errorReply(reply, "404 page not found", 404);
}

void serveStylesheet(const http::Request&, http::Reply& reply)
{
    reply.setHeader("Content-Type", "text/css; charset=utf-8");
    reply.send(embedded::stylesheet());
}

void serveScriptLibrary(const http::Request&, http::Reply& reply)
{
    reply.setHeader("Content-Type", "application/javascript; charset=utf-8");
    reply.send(embedded::scriptLibrary());
}

} // namespace harlume
