/*
 * Checks the parsers behind the upload headers: byte counts, the metadata list of keys with Base64
 * values, and the Base64 decoder. Each returns an optional, so refused text stays distinct from a
 * valid zero, empty map or empty string. The tables pair accepted spellings with near misses that
 * must give nothing.
 */
#include "filetransfer/resumable_headers.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace harlume::filetransfer {
namespace {

using Pairs = std::map<std::string, std::string, std::less<>>;

TEST(ByteCount, DigitsOnlyWithinSigned64Bits)
{
    // The limit is tested from both sides: 9223372036854775807 is the largest signed 64-bit value,
    // and one more must be refused rather than wrap. Leading zeros are fine, but a sign, a blank
    // or an exponent is not.
    const struct {
        std::string_view text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"1048576", 1048576},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseByteCount(c.text), c.value) << '"' << c.text << '"';
}

TEST(UploadMetadata, PairsDecodeAndMalformedTextIsRefused)
{
    // Blanks around a comma are ignored, and blank text means no pairs, which is not an error. One
    // bad pair refuses the whole text, so the good pairs beside it are lost too.
    const struct {
        std::string_view text;
        std::optional<Pairs> pairs;
    } cases[] = {
        {"", Pairs{}},
        {"  ", Pairs{}},
        {"filename aGVsbG8udHh0", Pairs{{"filename", "hello.txt"}}},
        {"filename aGVsbG8udHh0,path c3Vi", Pairs{{"filename", "hello.txt"}, {"path", "sub"}}},
        {"filename aGVsbG8udHh0 , path c3Vi", Pairs{{"filename", "hello.txt"}, {"path", "sub"}}},
        // A key alone, or with nothing after its blank, has the empty value.
        {"path,filename YQ==", Pairs{{"filename", "a"}, {"path", ""}}},
        {"path ,filename YQ", Pairs{{"filename", "a"}, {"path", ""}}},
        // UTF-8 names pass through byte for byte.
        {"filename 5pel5pys6KqeLnR4dA==", Pairs{{"filename", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"}}},
        {"filename aGVsbG8udHh0,filename YQ==", std::nullopt}, // keys are unique
        {",filename YQ==", std::nullopt}, // an empty key
        {"filename YQ==,", std::nullopt},
        {"filename not base64!", std::nullopt},
        {"filename YQ== extra", std::nullopt},
        {"file\tname YQ==", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUploadMetadata(c.text), c.pairs) << '"' << c.text << '"';
}

TEST(Base64, StandardAlphabetWithOptionalButExactPadding)
{
    // Two characters carry 12 bits for one byte, so the last 4 must be zero: 'Q' is 010000 and
    // passes, 'R' is 010001 and does not. The "AAEC" row gives its length explicitly because the
    // bytes begin with a zero, which would otherwise end the literal.
    const struct {
        std::string_view text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YQ", "a"},
        {"YWI=", "ab"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"+/8=", "\xfb\xff"},
        {"AAEC", std::string("\0\1\2", 3)},
        {"YQ=", std::nullopt}, // padding that does not complete a quantum
        {"Y===", std::nullopt},
        {"YR==", std::nullopt}, // bits the encoder would have left zero
        {"Y", std::nullopt},
        {"YW-j", std::nullopt}, // the URL alphabet is not this one
        {"YW_j", std::nullopt},
        {"YQ==YQ==", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64::decode(c.text), c.bytes) << '"' << c.text << '"';
}

} // namespace
} // namespace harlume::filetransfer
