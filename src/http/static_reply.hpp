// Handlers that serve the embedded files straight from memory, for the route table. Each runs on
// its connection's thread; the files are read-only, so any number run at once.
#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"

namespace harlume::http {

// The page, uncached, whatever the request.
void servePage(const Request& request, Reply& reply);
// The page at "/" itself; every other path that no route claims gets 404.
void servePageOrNotFound(const Request& request, Reply& reply);
void serveStylesheet(const Request& request, Reply& reply);
void serveScriptLibrary(const Request& request, Reply& reply);

} // namespace harlume::http
