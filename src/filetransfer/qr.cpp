#include "filetransfer/handlers.hpp"
#include "util/reply.hpp"

namespace harlume::filetransfer {

void lanfileQR(const Context&, const http::Request&, http::Reply& reply)
{
    errorReply(reply, "404 page not found", 404);
}

} // namespace harlume::filetransfer
