// /lanfile/send and /lanfile/receive: files handed from one device to another through the relay
// directory. Each file is written, and later read, outside the shared state's lock.
#include "filetransfer/attachment.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/part_file.hpp"
#include "filetransfer/paths.hpp"
#include "filetransfer/relay_store.hpp"
#include "http/multipart.hpp"
#include "http/reply_forms.hpp"
#include "util/files.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace harlume::filetransfer {

namespace {

// Stores the current part as a new file "xfer-{digits}.bin" in the relay folder `dir` and lists
// it for the device `to` under the same name, its transfer id.
Status storeRelayedPart(LanfileState& state, const std::string& dir, const std::string& to,
    const std::string& fromName, http::MultipartReader& part, const std::string& fileName)
{
    Result<TempFile> file = TempFile::create(dir + "/xfer-", ".bin", 0600);
    if (!file)
        return file.error();
    std::int64_t size = 0;
    if (Status written = writePart(part, file->fd(), size); !written)
        return written;
    (void)file->close(); // a failure to close is ignored, as for every other written file
    listRelayedFile(
        state, dir, file->path(), {.to = to, .fromName = fromName, .fileName = fileName, .size = size});
    file->keep();
    return {};
}

} // namespace

void lanfileSend(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string to(utf8::trimSpace(request.query("to").value_or("")));
    const std::string from = relaySenderName(request.query("from").value_or(""));
    if (to.empty()) {
        errorReply(reply, "missing target device", 400);
        return;
    }
    const Result<std::string> dir = context.state.relayDirectory();
    if (!dir) {
        logOneLine("[harlume] send: cannot make the relay folder: " + dir.error().describe());
        errorReply(reply, "failed to create relay directory", 500);
        return;
    }
    std::optional<http::MultipartReader> reader = openMultipartForm(request, reply);
    if (!reader)
        return;

    std::int64_t count = 0;
    // A file that cannot be stored is left out of the count; the rest of the body is still read.
    const auto onFile = [&](const http::PartHead& head) {
        if (Status stored = storeRelayedPart(context.state, *dir, to, from, *reader, head.filename); stored)
            ++count;
        else if (!reader->failed()) // a client that went away is not the server's to log
            logOneLine("[harlume] send: cannot relay " + head.filename + ": " + stored.error().describe());
        return http::PartStep::next;
    };
    if (http::forEachPart(*reader, onFile, {}) == http::PartsEnd::failed) {
        errorReply(reply, "parse failed", 400);
        return;
    }
    json::Writer w;
    w.beginObject().key("count").value(count).key("ok").value(true).endObject();
    writeJSON(reply, w);
}

void lanfileReceive(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string tid = request.query("tid").value_or("");
    const auto entry = context.state.findTransfer(tid);
    if (!entry) {
        errorReply(reply, "file does not exist or has already been received", 404);
        return;
    }
    UniqueFd fd(::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        logOneLine("[harlume] receive: " + Error::fromErrno("open " + entry->path).describe());
        context.state.removeTransfer(tid);
        errorReply(reply, "file is no longer available", 404);
        return;
    }
    if (!serveAttachment(reply, entry->name, entry->size)) {
        errorReply(reply, "file is no longer available", 404);
        return;
    }
    std::error_code ec;
    const std::int64_t sent = reply.sendFile(fd.get(), entry->size, ec);
    if (sent == entry->size && !ec && !reply.broken()) {
        context.state.removeTransfer(tid);
        ::unlink(entry->path.c_str());
    }
}

} // namespace harlume::filetransfer
