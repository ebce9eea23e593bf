/*
 * Holds one secret in three forms: the text as shown, a digest for checking typed keys, and that
 * digest in hex for checking cookies. The constructor derives the last two from the text, so
 * nothing needs refreshing later. A typed key goes through the same two steps as the stored one,
 * comparedForm and then digest, and only the digests are compared.
 */
#include "http/access_key.hpp"

#include "util/ascii.hpp"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <sys/random.h>

#include <cerrno>

namespace harlume::http {

namespace {

constexpr std::string_view base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t madeSymbols = 28; // 5 bits each: 140 bits
constexpr std::size_t groupSize = 4;
constexpr std::string_view label = "access key cookie v1";

} // namespace

// digest_ is computed through comparedForm, which reads origin_, and from text_; both must stay
// declared before digest_ in the class, since members are initialised in declaration order.
AccessKey::AccessKey(std::string text, KeyOrigin origin)
    : text_(std::move(text))
    , origin_(origin)
    , digest_(digest(comparedForm(text_)))
{
    constexpr std::string_view hex = "0123456789abcdef";
    for (const unsigned char byte : digest_) {
        token_ += hex[byte >> 4];
        token_ += hex[byte & 15];
    }
}

Result<AccessKey> AccessKey::make()
{
    unsigned char bytes[madeSymbols];
    std::size_t got = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop goes on from
    // what it already has.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error::fromErrno("getrandom");
        got += static_cast<std::size_t>(n);
    }
    std::string text;
    for (std::size_t i = 0; i < madeSymbols; ++i) {
        if (i > 0 && i % groupSize == 0)
            text += '-';
        // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
        text += base32[bytes[i] & 31];
    }
    return AccessKey(std::move(text), KeyOrigin::made);
}

std::string AccessKey::comparedForm(std::string_view typed) const
{
    typed = ascii::trimBlanksAndLineEnds(typed);
    // A given key loses only the blanks at its ends, while a made one typed as "abcd-ef gh"
    // becomes "ABCDEFGH".
    if (origin_ == KeyOrigin::given)
        return std::string(typed);
    std::string out;
    for (const char c : typed) {
        if (c == '-' || ascii::isBlankOrLineEnd(c))
            continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

// The key is the HMAC's key and the label its message. Changing the label changes every token, so
// cookies that browsers already hold would stop matching.
AccessKey::Digest AccessKey::digest(std::string_view key)
{
    hmac_sha256_ctx ctx{};
    hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    hmac_sha256_update(&ctx, label.size(), reinterpret_cast<const std::uint8_t*>(label.data()));
    Digest out;
    hmac_sha256_digest(&ctx, out.size(), out.data());
    return out;
}

bool AccessKey::matches(std::string_view typed) const
{
    // Comparing digests of equal length hides both the key's length and where a guess goes wrong.
    const Digest other = digest(comparedForm(typed));
    return memeql_sec(other.data(), digest_.data(), other.size()) != 0;
}

bool AccessKey::matchesToken(std::string_view value) const
{
    // The token's length is no secret: it is always 64.
    return value.size() == token_.size() && memeql_sec(value.data(), token_.data(), token_.size()) != 0;
}

} // namespace harlume::http
