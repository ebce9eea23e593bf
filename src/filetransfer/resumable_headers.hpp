// The request headers of resumable uploads read from their text: byte counts (Upload-Length,
// Upload-Offset) and the metadata pairs (Upload-Metadata). Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harlume::filetransfer {

// A byte count: decimal digits only (no sign, no blank) whose value fits a signed 64-bit integer.
std::optional<std::int64_t> parseByteCount(std::string_view text);

// "key base64value" pairs separated by commas (blanks around a pair allowed; a key alone has the
// empty value), with every value decoded. Keys are non-empty, hold no blank or comma, and are
// unique. An empty text has no pairs; anything malformed gives nullopt.
std::optional<std::map<std::string, std::string, std::less<>>> parseUploadMetadata(std::string_view text);

} // namespace harlume::filetransfer
