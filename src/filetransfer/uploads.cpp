// /lanfile/uploads and /lanfile/uploads/<id>: big files sent in pieces that outlive a broken link,
// over the tus 1.0 protocol (core, creation, creation-with-upload, termination, expiration). This
// file speaks the protocol: its headers and replies. The route table lets only the protocol's
// methods through; the upload itself takes the bytes and lands the file (resumable_upload.hpp).
#include "filetransfer/handlers.hpp"
#include "filetransfer/resumable_headers.hpp"
#include "http/reply_forms.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

#include <cerrno>

namespace harlume::filetransfer {

namespace {

constexpr std::string_view protocolVersion = "1.0.0";
constexpr std::string_view extensions = "creation,creation-with-upload,termination,expiration";
constexpr std::string_view chunkType = "application/offset+octet-stream";
constexpr std::string_view uploadPathPrefix = "/lanfile/uploads/";

// A failure whose cause only the log can tell.
void logFailure(std::string_view fileName, std::string_view what, std::string_view cause)
{
    logOneLine("[harlume] resumable upload of \"" + std::string(fileName) + "\": " + std::string(what) + ": "
        + std::string(cause));
}

// The same for an upload that exists: its id is all that guards it, so it never reaches the log,
// not even inside a path.
void logFailure(const ResumableUpload& upload, std::string_view what, const Error& cause)
{
    std::string text = cause.describe();
    for (std::size_t at = text.find(upload.id()); at != std::string::npos; at = text.find(upload.id(), at))
        text.replace(at, upload.id().size(), "<id>");
    logFailure(upload.plan().fileName, what, text);
}

// OPTIONS: what this server speaks, and the largest upload the disk can take now.
void describeProtocol(const Context& context, http::Reply& reply)
{
    reply.setHeader("Tus-Version", protocolVersion);
    reply.setHeader("Tus-Extension", extensions);
    const std::string root = context.state.getRoot();
    if (const auto space = availableBytes(root.empty() ? tempDirectory() : root))
        reply.setHeader("Tus-Max-Size", std::to_string(*space));
    reply.setStatus(204);
    reply.send({});
}

bool hasBody(const http::Request& request)
{
    if (!request.header("Transfer-Encoding").empty())
        return true;
    const auto length = parseByteCount(request.header("Content-Length"));
    return length && *length > 0;
}

bool isChunkType(std::string_view contentType)
{
    return ascii::equalsIgnoringCase(
        ascii::trimBlanks(contentType.substr(0, contentType.find(';'))), chunkType);
}

void expiryHeader(http::Reply& reply, const ResumableUpload& upload)
{
    const auto expires = upload.touched() + uploadLifetime;
    reply.setHeader("Upload-Expires", http::httpDate(WallClock::to_time_t(expires)));
}

// The disk, the user's quota or the process's file-size limit has no room for more.
bool diskIsFull(std::error_code ec)
{
    return ec == std::errc::no_space_on_device || ec == std::errc::file_too_large || ec.value() == EDQUOT;
}

const http::Refusal tooMuch{413, "more bytes than the upload has left"};

// The refusal for a body that did not go in whole.
Result<void, http::Refusal> appendRefusal(const ResumableUpload& upload, const AppendResult& appended)
{
    switch (appended.how) {
    case Appended::whole: return {};
    case Appended::interrupted: return http::Refusal{409, "upload taken over by a newer request"};
    case Appended::brokeOff: return http::Refusal{400, "request body broke off"};
    case Appended::overflow: return tooMuch;
    case Appended::writeFailed:
        if (diskIsFull(appended.writeError))
            return http::Refusal{507, "insufficient storage"};
        logFailure(upload, "cannot write its bytes", Error(appended.writeError, {}));
        return http::Refusal{500, "failed to write to disk"};
    }
    return {};
}

// Takes the request body into the upload and lands the file once it is whole. On success the
// caller sends its reply with the upload's new offset.
Result<void, http::Refusal> receive(
    const Context& context, const http::Request& request, ResumableUpload& upload)
{
    if (upload.phase() != ResumableUpload::Phase::receiving) {
        if (!hasBody(request))
            return {}; // the last reply of a finished upload was lost: the same answer again
        return tooMuch;
    }
    const std::int64_t room = upload.plan().length - upload.offset();
    if (const auto declared = parseByteCount(request.header("Content-Length")); declared && *declared > room)
        return tooMuch;
    const AppendResult appended = appendBody(upload, *request.body, [&] { return context.uploads.now(); });
    if (upload.offset() == upload.plan().length && upload.phase() == ResumableUpload::Phase::receiving) {
        if (Result<void, Undelivered> delivered = deliver(upload, context.state, context.uploads.now());
            !delivered) {
            const Undelivered& why = delivered.error();
            if (why.step == TreeStep::link || why.step == TreeStep::notFolder)
                return blockedTree(why.step, why.segment);
            if (why.cause)
                logFailure(upload, "cannot move into place", *why.cause);
            return http::Refusal{500, "failed to move the file into place"};
        }
    }
    return appendRefusal(upload, appended);
}

void create(const Context& context, const http::Request& request, http::Reply& reply)
{
    Result<UploadPlan, http::Refusal> planned = planUpload(request, context.state.getRoot());
    if (!planned) {
        errorReply(reply, planned.error());
        return;
    }
    const UploadPlan& plan = *planned;
    const bool withBytes = hasBody(request);
    if (withBytes && !isChunkType(request.header("Content-Type"))) {
        errorReply(reply, "content type must be application/offset+octet-stream", 415);
        return;
    }
    std::string dir = plan.root;
    std::string_view cannotCreate = "cannot write to target directory";
    if (plan.kind == UploadKind::relay) {
        const Result<std::string> relay = context.state.relayDirectory();
        cannotCreate = "failed to create relay directory";
        if (!relay) {
            logOneLine("[harlume] resumable upload: no relay folder: " + relay.error().describe());
            errorReply(reply, cannotCreate, 500);
            return;
        }
        dir = *relay;
    }
    // Expired uploads go as new ones come: the server has no timer.
    context.uploads.recover(context.state.getRoot());
    if (const auto space = availableBytes(dir); space && plan.length > *space) {
        errorReply(reply, "not enough free disk space for the upload", 413);
        return;
    }
    const Result<std::shared_ptr<ResumableUpload>> created = context.uploads.create(plan, dir);
    if (!created) {
        // The id in a path is of an upload that does not exist: nothing to guard.
        logFailure(plan.fileName, "cannot start", created.error().describe());
        errorReply(reply, cannotCreate, 500);
        return;
    }
    const std::shared_ptr<ResumableUpload>& upload = *created;
    // Set first, so that the client learns where to resume even when the first bytes fail.
    reply.setHeader("Location", std::string(uploadPathPrefix) + upload->id());
    const auto claim = upload->claim(request.body);
    if (withBytes || plan.length == 0) {
        if (Result<void, http::Refusal> received = receive(context, request, *upload); !received) {
            errorReply(reply, received.error());
            return;
        }
    }
    reply.setHeader("Upload-Offset", std::to_string(upload->offset()));
    expiryHeader(reply, *upload);
    reply.setStatus(201);
    reply.send({});
}

void status(const ResumableUpload& upload, http::Reply& reply)
{
    reply.setHeader("Upload-Offset", std::to_string(upload.offset()));
    reply.setHeader("Upload-Length", std::to_string(upload.plan().length));
    reply.setHeader("Cache-Control", "no-store");
    if (upload.phase() == ResumableUpload::Phase::receiving)
        expiryHeader(reply, upload);
    reply.send({});
}

void append(const Context& context, const http::Request& request, http::Reply& reply, ResumableUpload& upload)
{
    if (!isChunkType(request.header("Content-Type"))) {
        errorReply(reply, "content type must be application/offset+octet-stream", 415);
        return;
    }
    const auto offset = parseByteCount(request.header("Upload-Offset"));
    if (!offset) {
        errorReply(reply, "invalid Upload-Offset", 400);
        return;
    }
    const auto claim = upload.claim(request.body);
    if (!claim) {
        errorReply(reply, "upload is busy", 423);
        return;
    }
    if (upload.phase() == ResumableUpload::Phase::removed) {
        errorReply(reply, "upload not found", 404);
        return;
    }
    if (*offset != upload.offset()) {
        errorReply(reply, "Upload-Offset does not match the upload", 409);
        return;
    }
    if (Result<void, http::Refusal> received = receive(context, request, upload); !received) {
        errorReply(reply, received.error());
        return;
    }
    reply.setHeader("Upload-Offset", std::to_string(upload.offset()));
    if (upload.phase() == ResumableUpload::Phase::receiving)
        expiryHeader(reply, upload);
    reply.setStatus(204);
    reply.send({});
}

void terminate(const Context& context, http::Reply& reply, ResumableUpload& upload)
{
    if (upload.phase() == ResumableUpload::Phase::receiving)
        removeUploadFiles(upload);
    if (upload.phase() != ResumableUpload::Phase::removed) {
        upload.setPhase(ResumableUpload::Phase::removed, context.uploads.now());
        context.uploads.forget(upload.id());
    }
    reply.setStatus(204);
    reply.send({});
}

// What every request under the resumable paths shares: OPTIONS and requests in another protocol
// version are answered here (the route table puts the protocol's header on every reply). True
// when the request is answered.
bool answeredByProtocol(const Context& context, const http::Request& request, http::Reply& reply)
{
    if (request.method == "OPTIONS") {
        describeProtocol(context, reply);
        return true;
    }
    if (request.header("Tus-Resumable") == protocolVersion)
        return false;
    reply.setHeader("Tus-Version", protocolVersion);
    errorReply(reply, "Tus-Resumable 1.0.0 required", 412);
    return true;
}

} // namespace

void lanfileUploads(const Context& context, const http::Request& request, http::Reply& reply)
{
    if (!answeredByProtocol(context, request, reply))
        create(context, request, reply); // POST
}

void lanfileUploadsItem(const Context& context, const http::Request& request, http::Reply& reply)
{
    if (answeredByProtocol(context, request, reply))
        return;
    const std::string id = request.path.substr(uploadPathPrefix.size());
    const auto upload = context.uploads.find(id, context.state.getRoot());
    if (!upload) {
        errorReply(reply, "upload not found", 404);
        return;
    }
    if (request.method == "PATCH") {
        append(context, request, reply, *upload);
        return;
    }
    // HEAD or DELETE. A request still writing the upload on a dead connection stops here, keeping
    // what it wrote.
    const auto claim = upload->claim(nullptr);
    if (!claim) {
        errorReply(reply, "upload is busy", 423);
        return;
    }
    if (upload->phase() == ResumableUpload::Phase::removed) {
        errorReply(reply, "upload not found", 404);
        return;
    }
    if (request.method == "HEAD")
        status(*upload, reply);
    else
        terminate(context, reply, *upload);
}

} // namespace harlume::filetransfer
