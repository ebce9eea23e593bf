#include "pickfile/pick.hpp"

#include "util/reply.hpp"

namespace harlume::pickfile {

void lanfilePick(const filetransfer::Context&, const http::Request&, http::Reply& reply)
{
    errorReply(reply, "404 page not found", 404);
}

} // namespace harlume::pickfile
