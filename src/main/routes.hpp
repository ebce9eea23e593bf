// The route table: every path the program serves, the page's included. Start-up fills the router
// once, after the port is bound and before serving starts.
#pragma once

#include "filetransfer/context.hpp"
#include "http/router.hpp"

namespace harlume {

void registerRoutes(http::Router& router, const filetransfer::Context& context);

} // namespace harlume
