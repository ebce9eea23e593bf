// Replies that serve the embedded files straight from memory. Called by the handlers of "/",
// "/lanfile", "/theme.css" and "/vue.global.js" on their connection's thread.
#pragma once

#include "http/reply.hpp"

namespace harlume {

// The page, uncached.
void pageReply(http::Reply& reply);
void stylesheetReply(http::Reply& reply);
void scriptLibraryReply(http::Reply& reply);

} // namespace harlume
