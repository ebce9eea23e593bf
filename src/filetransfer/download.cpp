// /lanfile/download: one regular file of the share, streamed as an attachment.
#include "filetransfer/attachment.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "http/reply_forms.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace harlume::filetransfer {

void lanfileDownload(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string file = resolveWithin(context.state.getRoot(), request.query("path").value_or(""));
    if (file.empty()) {
        errorReply(reply, "forbidden", 403);
        return;
    }
    struct stat info { };
    if (file.find('\0') != std::string::npos || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errorReply(reply, "file not found", 404);
        return;
    }
    // O_NONBLOCK: should the path have become a pipe since the check, opening must not hang.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        logOneLine("[harlume] download: " + Error::fromErrno("open " + file).describe());
        errorReply(reply, "failed to open", 500);
        return;
    }
    struct stat opened { };
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        errorReply(reply, "file not found", 404);
        return;
    }
    // The size of the file that was opened: the path may name another file by now.
    if (!serveAttachment(reply, file.substr(file.rfind('/') + 1), opened.st_size)) {
        errorReply(reply, "failed to open", 500);
        return;
    }
    std::error_code ec;
    reply.sendFile(fd.get(), opened.st_size, ec);
}

} // namespace harlume::filetransfer
