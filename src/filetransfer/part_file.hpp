// Saving the current part of a multipart body into a file, straight from the reader's buffer.
// Used by the upload and send handlers on their request's thread.
#pragma once

#include "http/multipart.hpp"

#include <cstdint>
#include <system_error>

namespace harlume::filetransfer {

// Writes what is left of the current part to `fd` and adds the bytes written to `written`.
// The error of reading the part or of writing the file, if any; the file then holds a prefix.
std::error_code writePart(http::MultipartReader& part, int fd, std::int64_t& written);

} // namespace harlume::filetransfer
