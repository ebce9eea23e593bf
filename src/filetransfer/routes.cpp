#include "filetransfer/routes.hpp"

#include "util/reply.hpp"
#include "util/static_reply.hpp"

namespace harlume::filetransfer {

namespace {

void notYetServed(const http::Request&, http::Reply& reply)
{
    errorReply(reply, "404 page not found", 404);
}

} // namespace

void registerLanfile(http::Router& router, const Context& context)
{
    (void)context;
    // clang-format off
    router.handle("/lanfile",          [](const http::Request&, http::Reply& r) { pageReply(r); }); // the page
    router.handle("/lanfile/info",     notYetServed); // shared folder, bound port, LAN addresses
    router.handle("/lanfile/qr",       notYetServed); // QR code of a text as PNG
    router.handle("/lanfile/pick",     notYetServed); // folder dialog on this computer
    router.handle("/lanfile/list",     notYetServed); // one folder of the share
    router.handle("/lanfile/download", notYetServed); // one file of the share
    router.handle("/lanfile/upload",   notYetServed); // files into the share
    router.handle("/lanfile/poll",     notYetServed); // presence, online devices, inbox
    router.handle("/lanfile/send",     notYetServed); // relay files to another device
    router.handle("/lanfile/receive",  notYetServed); // take one relayed file
    // clang-format on
}

} // namespace harlume::filetransfer
