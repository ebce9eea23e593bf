// Saving the current part of a multipart body into a file, straight from the reader's buffer.
// Used by the upload and send handlers on their request's thread.
#pragma once

#include "http/multipart.hpp"
#include "util/result.hpp"

#include <cstdint>

namespace harlume::filetransfer {

// Writes what is left of the current part to `fd` and adds the bytes written to `written`.
// Fails when reading the part or writing the file fails; the file then holds a prefix.
[[nodiscard]] Status writePart(http::MultipartReader& part, int fd, std::int64_t& written);

} // namespace harlume::filetransfer
