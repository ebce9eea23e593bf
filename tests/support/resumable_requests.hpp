// Requests of the resumable upload protocol as a client writes them, and where the share keeps an
// upload's bytes, for the tests of /lanfile/uploads in-process and on the real program.
#pragma once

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

// The hidden file at the top of `dir` that holds the bytes of the upload at `location`.
std::string hiddenData(const std::filesystem::path& dir, const std::string& location);

} // namespace harlume::test
