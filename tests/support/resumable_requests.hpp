// Requests of the resumable upload protocol as a client writes them, and where the share keeps an
// upload's bytes, for the tests of /lanfile/uploads in-process and on the real program.
#pragma once

#include "support/http_client.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harlume::test {

// Header lines: the protocol's version, and the media type of a request that carries bytes.
inline const std::string protocol = "Tus-Resumable: 1.0.0";
inline const std::string chunkType = "Content-Type: application/offset+octet-stream";

// The Upload-Metadata value "key base64,..." of plain pairs.
std::string metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

// The header lines of a creation of `length` bytes described by `meta`.
std::vector<std::string> creationHeaders(
    std::int64_t length, const std::vector<std::pair<std::string, std::string>>& meta);
// The header lines of a PATCH at `offset` whose bytes are of the media type line `type`.
std::vector<std::string> patchHeaders(std::int64_t offset, const std::string& type = chunkType);
// The head of a PATCH at offset 0 as sent on a raw connection, up to and with its blank line;
// `framing` is the body's header lines, each ending in CRLF.
std::string rawPatchHead(const std::string& location, std::string_view framing);
// The same for a body of `length` bytes.
std::string rawPatchHead(const std::string& location, std::size_t length);
// The Location of a creation's reply, checked to be a 201 with an upload's path.
std::string createdLocation(const Response& r);

// The hidden file at the top of `dir` that holds the bytes of the upload at `location`.
std::string hiddenData(const std::filesystem::path& dir, const std::string& location);

} // namespace harlume::test
