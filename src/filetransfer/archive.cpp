// /lanfile/archive: a folder of the share, or some entries of one folder, as one zip streamed as it
// is built.
//
//   GET  /lanfile/archive?path=<folder>                          the folder: "<folder name>.zip"
//   GET  /lanfile/archive?path=<folder>&entry=<name>&entry=...   those entries: "Selection.zip"
//   POST /lanfile/archive with the same pairs as an application/x-www-form-urlencoded body
//
// The top of the share is named after the share's own folder. A folder's entries sit under its
// name ("Album/2024/a.jpg"); a selection's at the top under their own names. The reply carries the
// attachment headers without a length and comes in chunks (plain up to the close for an HTTP/1.0
// client); a file that changes size meanwhile, or a client that stops reading, ends the connection
// there, and the cut-off body tells the client the archive is incomplete. Refusals are the
// download's: 403 "forbidden" for a path outside the share, no shared folder, or an entry that is
// not a plain name; 404 "directory not found" for a path that is no folder, "file not found" for
// an entry that does not exist or is neither a file nor a folder; 413 "selection too large" for a
// form body over 4 MiB.
#include "filetransfer/archive_request.hpp"
#include "filetransfer/archive_stream.hpp"
#include "filetransfer/attachment.hpp"
#include "filetransfer/folder_tree.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "http/body_source.hpp"
#include "http/media_type.hpp"
#include "http/reply_forms.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t formLimit = 4 << 20;

bool isPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".."
        && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool isForm(const http::Request& request)
{
    const auto type = http::parseMediaType(request.header("Content-Type"));
    return type && type->type == "application/x-www-form-urlencoded";
}

std::string lastElement(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// The archive into the reply, as chunks of the streamed body.
class ReplySink final : public ArchiveStream::Sink {
public:
    explicit ReplySink(http::Reply& reply)
        : reply_(reply)
    {
    }
    bool bytes(std::string_view piece) override { return reply_.streamPiece(piece); }

private:
    http::Reply& reply_;
};

// The form a selection is posted in, or "" for a request without one.
Result<std::string, http::Refusal> formOf(const http::Request& request)
{
    if (!isForm(request))
        return std::string();
    http::SmallBody body = http::readSmallBody(*request.body, formLimit);
    switch (body.end) {
    case http::SmallBody::End::whole: break;
    case http::SmallBody::End::tooLarge: return http::Refusal{413, "selection too large"};
    case http::SmallBody::End::brokeOff: return http::Refusal{400, "request body broke off"};
    }
    return std::move(body.text);
}

// Each entry of a selection names a file or a folder right in the open folder `dir`.
Result<void, http::Refusal> checkSelection(int dir, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        if (!isPlainName(entry))
            return http::Refusal{403, "forbidden"};
        struct stat info { };
        if (::fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
            return http::Refusal{404, "file not found"};
    }
    return {};
}

} // namespace

void lanfileArchive(const Context& context, const http::Request& request, http::Reply& reply)
{
    const Result<std::string, http::Refusal> form = formOf(request);
    if (!form) {
        errorReply(reply, form.error());
        return;
    }
    const ArchiveRequest wanted = parseArchiveRequest(request.rawQuery, *form);
    const std::string root = context.state.getRoot();
    const std::string folder = resolveWithin(root, wanted.path);
    if (folder.empty()) {
        errorReply(reply, "forbidden", 403);
        return;
    }
    struct stat info { };
    if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &info) != 0
        || !S_ISDIR(info.st_mode)) {
        errorReply(reply, "directory not found", 404);
        return;
    }
    const UniqueFd dir = openFolder(folder);
    if (!dir) {
        logOneLine("[harlume] archive: " + Error::fromErrno("open " + folder).describe());
        errorReply(reply, "failed to open", 500);
        return;
    }
    if (const Result<void, http::Refusal> checked = checkSelection(dir.get(), wanted.entries); !checked) {
        errorReply(reply, checked.error());
        return;
    }

    // The top of the share is named after the share's own folder ("/" itself has no name).
    std::string top = lastElement(folder);
    if (top.empty())
        top = "Shared folder";
    // Refuses only a negative size; the length it sets goes again for a streamed body.
    (void)serveAttachment(reply, (wanted.entries.empty() ? top : "Selection") + ".zip", 0);
    reply.removeHeader("Content-Length");
    if (!reply.beginStream())
        return;
    ReplySink sink(reply);
    ArchiveStream archive(sink);
    if (wanted.entries.empty()) {
        if (!archive.addFolder(dir.get(), top))
            return;
    } else {
        for (const std::string& entry : wanted.entries)
            if (!archive.add(dir.get(), entry, entry))
                return;
    }
    if (archive.finish())
        reply.endStream();
}

} // namespace harlume::filetransfer
