// Fuzz target for the headers of resumable uploads: base64 decodes exactly what a plain encoder
// wrote, metadata that parses writes back to pairs that parse the same, and byte counts are
// decimal numbers that fit 64 bits.
// Input: any bytes, taken as header text and as bytes to encode.
#include "filetransfer/resumable_headers.hpp"
#include "fuzz_support.hpp"
#include "util/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace base64 = harlume::base64;
using harlume::filetransfer::parseByteCount;
using harlume::filetransfer::parseUploadMetadata;

// Padded standard base64, written apart from the decoder under test.
std::string encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = 0;
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

void checkBase64(std::string_view in)
{
    CHECK(base64::decode(encode(in)) == std::string(in));
    std::string unpadded = encode(in);
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    CHECK(base64::decode(unpadded) == std::string(in));
    // Whatever decodes is the one text that encodes to it, padding aside.
    if (const auto decoded = base64::decode(in)) {
        std::string text(in);
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        std::string again = encode(*decoded);
        while (!again.empty() && again.back() == '=')
            again.pop_back();
        CHECK(again == text);
    }
}

void checkMetadata(std::string_view in)
{
    const auto pairs = parseUploadMetadata(in);
    if (!pairs)
        return;
    std::string written;
    for (const auto& [key, value] : *pairs) {
        CHECK(!key.empty() && key.find_first_of(" ,\t") == std::string::npos);
        written += (written.empty() ? "" : ",") + key + " " + encode(value);
    }
    CHECK(parseUploadMetadata(written) == pairs);
}

void checkByteCount(std::string_view in)
{
    const auto count = parseByteCount(in);
    if (!count)
        return;
    CHECK(*count >= 0);
    std::string_view digits = in;
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    CHECK(std::to_string(*count) == digits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    checkBase64(in);
    checkMetadata(in);
    checkByteCount(in);
    return 0;
}
