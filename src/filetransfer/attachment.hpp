// Attachment headers for files sent to a browser: a plain ASCII name for old clients and the
// exact UTF-8 name in RFC 8187 form. Used by download and relay receive; pure; any thread.
#pragma once

#include "http/reply.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace harlume::filetransfer {

// Sets Content-Type, Content-Disposition and Content-Length for sending `name` of `size` bytes.
// Writes no status and no body. A negative size is refused: false, and nothing is set.
bool serveAttachment(http::Reply& reply, std::string_view name, std::int64_t size);

// `name` reduced to printable-safe ASCII: non-ASCII characters, invalid bytes, the double quote
// and the backslash are dropped; "download" when nothing is left.
std::string asciiFallback(std::string_view name);

// Percent-encodes every byte except ASCII letters, digits and - . _ ~ $ & + : = @.
std::string encodeNameForHeader(std::string_view name);

} // namespace harlume::filetransfer
