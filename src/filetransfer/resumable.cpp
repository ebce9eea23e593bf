// /lanfile/uploads and /lanfile/uploads/<id>: big files sent in pieces that outlive a broken link,
// over the tus 1.0 protocol (core, creation, creation-with-upload, termination, expiration). Every
// byte that arrives is kept; a finished upload lands where a multipart upload or send would.
#include "filetransfer/file_moves.hpp"
#include "filetransfer/folder_tree.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "filetransfer/relay_store.hpp"
#include "filetransfer/resumable_headers.hpp"
#include "http/reply_forms.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace harlume::filetransfer {

namespace {

constexpr std::string_view protocolVersion = "1.0.0";
constexpr std::string_view extensions = "creation,creation-with-upload,termination,expiration";
constexpr std::string_view chunkType = "application/offset+octet-stream";
constexpr std::string_view uploadPathPrefix = "/lanfile/uploads/";
constexpr std::size_t folderFieldLimit = 4096; // as the multipart upload's path field
constexpr std::size_t pieceSize = 256 * 1024;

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

void methodNotAllowed(http::Reply& reply, std::string_view allowed)
{
    reply.setHeader("Allow", allowed);
    errorReply(reply, "method not allowed", 405);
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
    const std::size_t semicolon = contentType.find(';');
    std::string_view type = contentType.substr(0, semicolon);
    while (!type.empty() && ascii::isBlank(type.back()))
        type.remove_suffix(1);
    while (!type.empty() && ascii::isBlank(type.front()))
        type.remove_prefix(1);
    return ascii::equalsIgnoringCase(type, chunkType);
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

// How appending a request body ended.
enum class Appended { whole, interrupted, brokeOff, overflow, writeFailed };

struct AppendResult {
    Appended how = Appended::whole;
    std::error_code writeError;
};

// Appends the body to the upload's bytes from its current offset, never past its length, and
// advances the offset with every piece on disk, so that a body that breaks off keeps all it
// brought. The caller holds the upload's claim.
AppendResult appendBody(ResumableUploads& uploads, ResumableUpload& upload, http::BodySource& body)
{
    std::int64_t offset = upload.offset();
    const std::int64_t length = upload.plan().length;
    UniqueFd fd(::open(upload.dataPath().c_str(), O_WRONLY | O_CLOEXEC));
    // Bytes past the offset are the tail of a write that failed midway: they were never counted.
    if (!fd || ::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) != offset)
        return {Appended::writeFailed, lastError()};
    std::vector<char> scratch(pieceSize);
    while (offset < length) {
        const auto room = static_cast<std::size_t>(length - offset);
        const http::BodySource::Moved moved = body.moveTo(fd.get(), room, scratch);
        // What reached the disk counts, also when the body or the disk then failed, so that the
        // client resumes right after it.
        if (moved.bytes > 0) {
            offset += static_cast<std::int64_t>(moved.bytes);
            upload.advance(offset, uploads.now());
        }
        if (moved.writeError)
            return {Appended::writeFailed, moved.writeError};
        if (moved.readError == std::errc::operation_canceled)
            return {Appended::interrupted, {}};
        if (moved.readError)
            return {Appended::brokeOff, {}};
        if (moved.bytes == 0)
            return {Appended::whole, {}};
    }
    // The upload is whole: one more byte of body is one too many.
    std::error_code ec;
    const std::size_t extra = body.read(std::span(scratch).first(1), ec);
    if (ec == std::errc::operation_canceled)
        return {Appended::interrupted, {}};
    if (ec)
        return {Appended::brokeOff, {}};
    return {extra > 0 ? Appended::overflow : Appended::whole, {}};
}

// How delivering a finished upload ended: in place, or refused by the tree it was to go into
// (`segment` names the folder), or failed. In every case but `done` the bytes stay for another try.
struct Delivery {
    enum class Outcome { done, link, notFolder, failed } outcome = Outcome::done;
    std::string segment;
};

// The tree's folders below the upload's target, made and entered without following a link; the
// file goes into the last under a safe, unique name.
Delivery deliverIntoTree(const UploadPlan& plan, const std::string& data)
{
    using Outcome = Delivery::Outcome;
    const UniqueFd target = openFolder(uploadFolder(plan.root, plan.folder));
    if (!target)
        return {Outcome::failed, {}};
    const SplitPath tree = splitRelativePath(plan.tree);
    if (!tree.problem.empty())
        return {Outcome::failed, {}}; // a damaged record: checked at creation, never passes here
    TreeOutcome entered = enterFolders(target.get(), tree.segments, Missing::create);
    switch (entered.step) {
    case TreeStep::entered: break;
    case TreeStep::link: return {Outcome::link, entered.segment};
    case TreeStep::notFolder: return {Outcome::notFolder, entered.segment};
    case TreeStep::missing:
    case TreeStep::failed: return {Outcome::failed, {}};
    }
    if (!moveIntoFolder(data, entered.folder.get(), safeName(plan.fileName)))
        return {Outcome::failed, {}};
    return {};
}

// Puts a finished upload where a multipart request would have: under a safe, unique name in its
// folder (and its tree), or in the relay table for its recipient.
Delivery deliver(const Context& context, ResumableUpload& upload)
{
    const UploadPlan& plan = upload.plan();
    const std::string& data = upload.dataPath();
    if (plan.kind == UploadKind::share && !plan.tree.empty()) {
        Delivery delivered = deliverIntoTree(plan, data);
        if (delivered.outcome != Delivery::Outcome::done)
            return delivered;
    } else {
        Status delivered = plan.kind == UploadKind::share
            ? moveIntoPlace(data, uploadFolder(plan.root, plan.folder), safeName(plan.fileName))
            : publishRelayedFile(context.state, data.substr(0, data.rfind('/')), data,
                {.to = plan.to, .fromName = plan.fromName, .fileName = plan.fileName, .size = plan.length});
        if (!delivered)
            return {Delivery::Outcome::failed, {}};
    }
    if (!upload.recordPath().empty())
        ::unlink(upload.recordPath().c_str());
    upload.setPhase(ResumableUpload::Phase::complete, context.uploads.now());
    return {};
}

// The reply for a tree that cannot take the file: a link on the way is refused, anything else
// that is no folder is a conflict the user can clear.
void treeRefused(http::Reply& reply, bool link, const std::string& segment)
{
    if (link)
        errorReply(reply, "symbolic link in the folder path: " + segment, 403);
    else
        errorReply(reply, "not a folder: " + segment, 409);
}

// Takes the request body into the upload and answers the errors on the way. True when the caller
// is to send its success reply, with the upload's new offset.
bool receive(
    const Context& context, const http::Request& request, http::Reply& reply, ResumableUpload& upload)
{
    if (upload.phase() != ResumableUpload::Phase::receiving) {
        if (!hasBody(request))
            return true; // the last reply of a finished upload was lost: the same answer again
        errorReply(reply, "more bytes than the upload has left", 413);
        return false;
    }
    const std::int64_t room = upload.plan().length - upload.offset();
    if (const auto declared = parseByteCount(request.header("Content-Length"));
        declared && *declared > room) {
        errorReply(reply, "more bytes than the upload has left", 413);
        return false;
    }
    const AppendResult appended = appendBody(context.uploads, upload, *request.body);
    if (upload.offset() == upload.plan().length && upload.phase() == ResumableUpload::Phase::receiving) {
        const Delivery delivered = deliver(context, upload);
        switch (delivered.outcome) {
        case Delivery::Outcome::done: break;
        case Delivery::Outcome::link: treeRefused(reply, true, delivered.segment); return false;
        case Delivery::Outcome::notFolder: treeRefused(reply, false, delivered.segment); return false;
        case Delivery::Outcome::failed:
            errorReply(reply, "failed to move the file into place", 500);
            return false;
        }
    }
    switch (appended.how) {
    case Appended::whole: return true;
    case Appended::interrupted: errorReply(reply, "upload taken over by a newer request", 409); return false;
    case Appended::brokeOff: errorReply(reply, "request body broke off", 400); return false;
    case Appended::overflow: errorReply(reply, "more bytes than the upload has left", 413); return false;
    case Appended::writeFailed:
        if (diskIsFull(appended.writeError))
            errorReply(reply, "insufficient storage", 507);
        else
            errorReply(reply, "failed to write to disk", 500);
        return false;
    }
    return false;
}

// What the creating request asks for, or the error reply's status and text.
struct PlanOrError {
    UploadPlan plan;
    unsigned status = 0;
    std::string message;
};

// `relativePath` ("Album/2024/a.jpg") into the plan: its folders as the tree, its last segment as
// the file's name. The error text when the path is refused.
std::string_view planTree(UploadPlan& plan, std::string_view relativePath)
{
    SplitPath split = splitRelativePath(relativePath);
    if (!split.problem.empty())
        return split.problem;
    plan.fileName = std::move(split.segments.back());
    split.segments.pop_back();
    for (const std::string& segment : safeSegments(split.segments)) {
        if (!plan.tree.empty())
            plan.tree += '/';
        plan.tree += segment;
    }
    return {};
}

// The tree as it stands now, so that a folder path blocked by a file or a link is refused before
// any byte is sent. Folders still missing are fine: completion makes them.
PlanOrError checkTreeNow(const UploadPlan& plan)
{
    const UniqueFd target = openFolder(uploadFolder(plan.root, plan.folder));
    if (!target)
        return {};
    const SplitPath tree = splitRelativePath(plan.tree);
    const TreeOutcome now = enterFolders(target.get(), tree.segments, Missing::stop);
    if (now.step == TreeStep::link)
        return {{}, 403, "symbolic link in the folder path: " + now.segment};
    if (now.step == TreeStep::notFolder)
        return {{}, 409, "not a folder: " + now.segment};
    return {};
}

PlanOrError planUpload(const Context& context, const http::Request& request)
{
    const auto length = parseByteCount(request.header("Upload-Length"));
    if (!length) {
        if (!request.header("Upload-Defer-Length").empty())
            return {{}, 400, "Upload-Defer-Length is not supported"};
        return {{}, 400, "invalid Upload-Length"};
    }
    const auto metadata = parseUploadMetadata(request.header("Upload-Metadata"));
    if (!metadata)
        return {{}, 400, "invalid Upload-Metadata"};
    const auto field = [&](std::string_view key) -> std::string {
        const auto it = metadata->find(key);
        return it == metadata->end() ? std::string() : it->second;
    };
    UploadPlan plan;
    plan.length = *length;
    plan.fileName = field("filename");
    if (metadata->contains("to")) {
        plan.kind = UploadKind::relay;
        plan.to = std::string(utf8::trimSpace(field("to")));
        plan.fromName = relaySenderName(field("from"));
        if (plan.to.empty())
            return {{}, 400, "missing target device"};
    } else {
        plan.kind = UploadKind::share;
        plan.root = context.state.getRoot();
        if (plan.root.empty())
            return {{}, 400, "no shared folder selected"};
        const std::string folder = field("path");
        plan.folder = std::string(utf8::trimSpace(std::string_view(folder).substr(0, folderFieldLimit)));
        // A send to a device takes files, not trees: there the key is ignored. An empty path (what
        // some browsers give a file picked alone) places the file as if none were given.
        if (const std::string relativePath = field("relativePath"); !relativePath.empty()) {
            if (const std::string_view problem = planTree(plan, relativePath); !problem.empty())
                return {{}, 400, std::string(problem)};
            if (!plan.tree.empty()) {
                PlanOrError blocked = checkTreeNow(plan);
                if (blocked.status != 0)
                    return blocked;
            }
        }
    }
    return {std::move(plan), 0, {}};
}

void create(const Context& context, const http::Request& request, http::Reply& reply)
{
    PlanOrError planned = planUpload(context, request);
    if (planned.status != 0) {
        errorReply(reply, planned.message, planned.status);
        return;
    }
    UploadPlan& plan = planned.plan;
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
        errorReply(reply, cannotCreate, 500);
        return;
    }
    const std::shared_ptr<ResumableUpload>& upload = *created;
    // Set first, so that the client learns where to resume even when the first bytes fail.
    reply.setHeader("Location", std::string(uploadPathPrefix) + upload->id());
    const auto claim = upload->claim(request.body);
    if (withBytes || plan.length == 0) {
        if (!receive(context, request, reply, *upload))
            return;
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
    if (!receive(context, request, reply, upload))
        return;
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
    if (answeredByProtocol(context, request, reply))
        return;
    if (request.method != "POST") {
        methodNotAllowed(reply, "OPTIONS, POST");
        return;
    }
    create(context, request, reply);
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
    if (request.method != "HEAD" && request.method != "DELETE") {
        methodNotAllowed(reply, "OPTIONS, HEAD, PATCH, DELETE");
        return;
    }
    // A request still writing the upload on a dead connection stops here, keeping what it wrote.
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
