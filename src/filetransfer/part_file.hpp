// Multipart forms of the upload and send handlers: the request's body opened as a form, and the
// current part saved into a file straight from the reader's buffer. Used by those handlers on
// their request's thread.
#pragma once

#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>

namespace harlume::filetransfer {

// A reader of the request's body as a multipart form; nothing, with 400 "multipart form required"
// sent, when its Content-Type names no multipart boundary.
std::optional<http::MultipartReader> openMultipartForm(const http::Request& request, http::Reply& reply);

// Writes what is left of the current part to `fd` and adds the bytes written to `written`.
// Fails when reading the part or writing the file fails; the file then holds a prefix.
[[nodiscard]] Status writePart(http::MultipartReader& part, int fd, std::int64_t& written);

} // namespace harlume::filetransfer
