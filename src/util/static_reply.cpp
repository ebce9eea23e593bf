/*
 * Each function sets its headers before sending the embedded bytes, with the content type fixed
 * here rather than derived from a file name.
 */
#include "util/static_reply.hpp"

#include "util/embedded.hpp"

namespace harlume {

void pageReply(http::Reply& reply)
{
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    // Of the three replies, only this one sets a caching rule here.
    reply.setHeader("Cache-Control", "no-store");
    reply.send(embedded::page());
}

void stylesheetReply(http::Reply& reply)
{
    reply.setHeader("Content-Type", "text/css; charset=utf-8");
    reply.send(embedded::stylesheet());
}

void scriptLibraryReply(http::Reply& reply)
{
    reply.setHeader("Content-Type", "application/javascript; charset=utf-8");
    reply.send(embedded::scriptLibrary());
}

} // namespace harlume
