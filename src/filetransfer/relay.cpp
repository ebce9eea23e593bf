// /lanfile/send and /lanfile/receive: files handed from one device to another through the relay
// directory. Each file is written, and later read, outside the shared state's lock.
#include "filetransfer/attachment.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "util/json_writer.hpp"
#include "http/reply_forms.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>

#include <random>
#include <vector>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t senderNameLimit = 40;
constexpr int storedNameTries = 10000;

// Creates "xfer-{random u32}.bin" in `dir`, new and owner-only.
UniqueFd createStoredFile(const std::string& dir, std::string& name, std::error_code& ec)
{
    thread_local std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < storedNameTries; ++attempt) {
        name = "xfer-" + std::to_string(static_cast<std::uint32_t>(random())) + ".bin";
        UniqueFd fd(::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd)
            return fd;
        if (errno != EEXIST) {
            ec = lastError();
            return fd;
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return UniqueFd();
}

} // namespace

std::error_code spoolOne(LanfileState& state, const std::string& dir, const std::string& to,
                         const std::string& fromName, http::MultipartReader& part, const std::string& fileName)
{
    std::error_code ec;
    std::string tid;
    UniqueFd fd = createStoredFile(dir, tid, ec);
    if (!fd)
        return ec;
    const std::string path = dir + "/" + tid;
    std::int64_t size = 0;
    for (;;) {
        const std::span<const char> piece = part.readView(ec);
        if (ec || piece.empty())
            break;
        if ((ec = writeAll(fd.get(), {piece.data(), piece.size()})))
            break;
        size += static_cast<std::int64_t>(piece.size());
    }
    fd.close();
    if (ec) {
        ::unlink(path.c_str());
        return ec;
    }
    state.addTransfer(tid, {to, fromName, safeName(fileName), size, path, state.now()});
    return {};
}

void lanfileSend(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string to(utf8::trimSpace(request.query("to").value_or("")));
    std::string from(utf8::cutRunes(utf8::trimSpace(request.query("from").value_or("")), senderNameLimit));
    if (from.empty())
        from = "A device";
    if (to.empty()) {
        errorReply(reply, "missing target device", 400);
        return;
    }
    const std::string dir = context.state.spool();
    if (dir.empty()) {
        errorReply(reply, "failed to create relay directory", 500);
        return;
    }
    const auto boundary = http::multipartBoundary(request.header("Content-Type"));
    if (!boundary) {
        errorReply(reply, "multipart form required", 400);
        return;
    }

    http::MultipartReader reader(*request.body, *boundary);
    std::int64_t count = 0;
    for (;;) {
        http::PartHead head;
        const http::PartStatus status = reader.nextPart(head);
        if (status == http::PartStatus::end)
            break;
        if (status != http::PartStatus::part) {
            errorReply(reply, "parse failed", 400);
            return;
        }
        if (head.hasFilename && !spoolOne(context.state, dir, to, from, reader, head.filename))
            ++count;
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
        context.state.removeTransfer(tid);
        errorReply(reply, "file is no longer available", 404);
        return;
    }
    serveAttachment(reply, entry->name, entry->size);
    std::error_code ec;
    const std::int64_t sent = reply.sendFile(fd.get(), entry->size, ec);
    if (sent == entry->size && !ec && !reply.broken()) {
        context.state.removeTransfer(tid);
        ::unlink(entry->path.c_str());
    }
}

} // namespace harlume::filetransfer
