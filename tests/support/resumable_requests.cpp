/*
 * Writes the header lines and raw heads of upload requests, so that tests state the exact text
 * that goes out. A creation starts with creationHeaders, whose metadata value is encoded by the
 * local base64; createdLocation then checks the reply and hands back the path of the new upload.
 * That path goes into rawPatchHead for a raw connection, or into hiddenData to find the bytes on
 * disk. Nothing is kept between calls.
 */
#include "support/resumable_requests.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace harlume::test {

namespace {

// Written apart from the program's own decoder, so that the two check each other.
std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: where char is signed, a byte above 0x7F would be extended with one
        // bits and spoil its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += alphabet[(v >> shift) & 63];
    }
    // One or two bytes left over are padded with zero bits. "Hi" gives v = 0x486900, whose top
    // three groups 18, 6 and 36 make "SGk", then "=".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v
            = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace

std::string metadata(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out;
    // Keys go out as they are, only values are encoded: {"filename", "Hi"} becomes "filename
    // SGk=".
    for (const auto& [key, value] : pairs)
        out += (out.empty() ? "" : ",") + key + " " + base64(value);
    return out;
}

std::string hiddenData(const std::filesystem::path& dir, const std::string& location)
{
    // Only the part after the last slash names the file: "/lanfile/uploads/ab12" gives
    // ".harlume-upload-ab12".
    return (dir / (".harlume-upload-" + location.substr(location.rfind('/') + 1))).string();
}

std::vector<std::string> creationHeaders(
    std::int64_t length, const std::vector<std::pair<std::string, std::string>>& meta)
{
    return {protocol, "Upload-Length: " + std::to_string(length), "Upload-Metadata: " + metadata(meta)};
}

std::string rawPatchHead(const std::string& location, std::string_view framing)
{
    // `framing` brings its own CRLF, so the last one here is the blank line that ends the head.
    return "PATCH " + location + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + protocol + "\r\n" + chunkType
        + "\r\nUpload-Offset: 0\r\n" + std::string(framing) + "\r\n";
}

std::string rawPatchHead(const std::string& location, std::size_t length)
{
    return rawPatchHead(location, "Content-Length: " + std::to_string(length) + "\r\n");
}

std::vector<std::string> patchHeaders(std::int64_t offset, const std::string& type)
{
    return {protocol, type, "Upload-Offset: " + std::to_string(offset)};
}

std::string createdLocation(const Response& r)
{
    // EXPECT, not ASSERT: a failed check marks the test and the location is still returned, empty
    // when the header is absent.
    EXPECT_EQ(r.status, 201) << r.head << r.body;
    const std::string location = r.header("Location");
    EXPECT_TRUE(std::regex_match(location, std::regex("/lanfile/uploads/[0-9a-f]{32}"))) << location;
    return location;
}

} // namespace harlume::test
