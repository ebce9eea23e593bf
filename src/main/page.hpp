// Handlers that serve the program's built-in files straight from memory: the page, its palette
// stylesheet and the script library. Each runs on its connection's thread; the files are
// read-only, so any number run at once.
#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"

namespace harlume {

// The page, uncached, whatever the request.
void servePage(const http::Request& request, http::Reply& reply);
// The page at "/" itself; every other path that no route claims gets 404.
void servePageOrNotFound(const http::Request& request, http::Reply& reply);
void serveStylesheet(const http::Request& request, http::Reply& reply);
void serveScriptLibrary(const http::Request& request, http::Reply& reply);

} // namespace harlume
