#include "main/routes.hpp"

#include "filetransfer/handlers.hpp"
#include "main/page.hpp"

namespace harlume {

namespace {

using filetransfer::Context;

// Binds a handler to the context it needs.
template <void (*Handler)(const Context&, const http::Request&, http::Reply&)>
http::Handler bound(const Context& context)
{
    return [context](const http::Request& request, http::Reply& reply) { Handler(context, request, reply); };
}

} // namespace

void registerRoutes(http::Router& router, const Context& context)
{
    using namespace filetransfer;
    // The methods of the routes that take only some; every other route takes every method.
    const std::vector<std::string> creation{"OPTIONS", "POST"};
    const std::vector<std::string> oneUpload{"OPTIONS", "HEAD", "PATCH", "DELETE"};
    const std::vector<std::string> post{"POST"};
    // clang-format off
    router.handle("/",                  servePageOrNotFound);           // the page at "/" itself, else 404
    router.handle("/lanfile",           servePage);                     // the page
    router.handle("/theme.css",         serveStylesheet);               // the page's palette
    router.handle("/vue.global.js",     serveScriptLibrary);            // the page's script library
    router.handle("/lanfile/info",      bound<lanfileInfo>(context));     // shared folder, bound port, LAN addresses
    router.handle("/lanfile/qr",        bound<lanfileQR>(context));       // QR code of a text as PNG
    router.handle("/lanfile/pick",      bound<lanfilePick>(context));     // folder dialog on this computer
    router.handle("/lanfile/list",      bound<lanfileList>(context));     // one folder of the share
    router.handle("/lanfile/download",  bound<lanfileDownload>(context)); // one file of the share
    router.handle("/lanfile/upload",    bound<lanfileUpload>(context));   // files into the share
    router.handle("/lanfile/poll",      bound<lanfilePoll>(context));     // presence, online devices, inbox
    router.handle("/lanfile/send",      bound<lanfileSend>(context));     // relay files to another device
    router.handle("/lanfile/receive",   bound<lanfileReceive>(context));  // take one relayed file
    router.handle("/lanfile/uploads",   bound<lanfileUploads>(context), creation);  // create a resumable upload
    router.handlePrefix("/lanfile/uploads/", bound<lanfileUploadsItem>(context), oneUpload); // its offset, bytes, removal
    router.handle("/lanfile/folders",   bound<lanfileFolders>(context), post);  // a tree's top folder and empty folders
    router.handle("/lanfile/archive",   bound<lanfileArchive>(context));  // a folder or a selection as one zip
    // With the key on, "/lanfile/key" (the key traded for the cookie) is answered by the router's
    // guard, ahead of every route.
    // clang-format on
    // The resumable protocol's version goes on every reply there, the guard's refusals included.
    router.stampBelow("/lanfile/uploads", "Tus-Resumable", "1.0.0");
}

} // namespace harlume
