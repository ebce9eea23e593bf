// The handlers of the "/lanfile" endpoints, one file each. Each runs on its request's own
// thread, reads the shared state through its short locked operations, and does all file work
// outside the lock.
#pragma once

#include "filetransfer/context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace harlume::filetransfer {

void lanfileList(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileDownload(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileUpload(const Context& context, const http::Request& request, http::Reply& reply);
void lanfilePoll(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileSend(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileReceive(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileInfo(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileQR(const Context& context, const http::Request& request, http::Reply& reply);
void lanfilePick(const Context& context, const http::Request& request, http::Reply& reply);
// /lanfile/uploads and /lanfile/uploads/<id>: resumable uploads into the share or to a device.
void lanfileUploads(const Context& context, const http::Request& request, http::Reply& reply);
void lanfileUploadsItem(const Context& context, const http::Request& request, http::Reply& reply);

// /lanfile/folders: the top folder of a tree to upload, numbered when taken, and its empty folders.
void lanfileFolders(const Context& context, const http::Request& request, http::Reply& reply);
// /lanfile/archive: a folder or a selection of one folder's entries as one streamed zip.
void lanfileArchive(const Context& context, const http::Request& request, http::Reply& reply);

} // namespace harlume::filetransfer
