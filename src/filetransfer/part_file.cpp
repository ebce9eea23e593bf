/*
 * Opens a request's body as a multipart form and copies the reader's current part to a file
 * descriptor piece by piece, so a large part is never gathered in memory here.
 */
#include "filetransfer/part_file.hpp"

#include "http/media_type.hpp"
#include "http/reply_forms.hpp"
#include "util/files.hpp"

namespace harlume::filetransfer {

std::optional<http::MultipartReader> openMultipartForm(const http::Request& request, http::Reply& reply)
{
    std::optional<std::string> boundary = http::multipartBoundary(request.header("Content-Type"));
    if (!boundary) {
        errorReply(reply, "multipart form required", 400);
        return std::nullopt;
    }
    std::optional<http::MultipartReader> reader;
    reader.emplace(*request.body, std::move(*boundary));
    return reader;
}

Status writePart(http::MultipartReader& part, int fd, std::int64_t& written)
{
    for (;;) {
        std::error_code ec;
        const std::span<const char> piece = part.readView(ec);
        if (ec)
            return Error(ec, "read the request body");
        // An empty piece ends the part only because the error was checked first; otherwise a
        // broken read would pass for a complete part.
        if (piece.empty())
            return {};
        if (Status wrote = writeAll(fd, {piece.data(), piece.size()}); !wrote)
            return wrote;
        // Counted after the whole piece is written, and added to the caller's total, which is not
        // reset here.
        written += static_cast<std::int64_t>(piece.size());
    }
}

} // namespace harlume::filetransfer
