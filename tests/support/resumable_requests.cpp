#include "support/resumable_requests.hpp"

namespace harlume::test {

namespace {

// Written apart from the program's own decoder, so that the two check each other.
std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += alphabet[(v >> shift) & 63];
    }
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
    for (const auto& [key, value] : pairs)
        out += (out.empty() ? "" : ",") + key + " " + base64(value);
    return out;
}

std::string hiddenData(const std::filesystem::path& dir, const std::string& location)
{
    return (dir / (".harlume-upload-" + location.substr(location.rfind('/') + 1))).string();
}

} // namespace harlume::test
