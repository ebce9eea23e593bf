// The folder picker: the computer's own folder dialog, started by /lanfile/pick from any browser.
// The dialog runs as a child process, so only the request's own thread waits for it.
#pragma once

#include "filetransfer/routes.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace harlume::pickfile {

void lanfilePick(const filetransfer::Context& context, const http::Request& request, http::Reply& reply);

} // namespace harlume::pickfile
