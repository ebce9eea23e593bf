// The secret that opens a server when the owner turns the key on: made here from the system's
// random source or given by the owner, compared in constant time, and turned into the value a
// browser keeps in its cookie instead of the key itself. Immutable once built; any thread.
#pragma once

#include "util/result.hpp"

#include <array>
#include <string>
#include <string_view>

namespace harlume::http {

// A made key is written for reading aloud and typing, so it is matched loosely; a given one is
// the owner's own text and is matched exactly.
enum class KeyOrigin { made, given };

class AccessKey {
public:
    AccessKey(std::string text, KeyOrigin origin);

    // 140 bits from getrandom(2) in base32 (A-Z, 2-7), seven groups of four joined by "-".
    static Result<AccessKey> make();

    // The key as it is shown.
    const std::string& text() const { return text_; }
    KeyOrigin origin() const { return origin_; }

    // Whether `typed` is this key: blanks at either end never count; a made key is also taken
    // without its dashes and in any letter case. The time taken does not depend on where the two
    // differ.
    bool matches(std::string_view typed) const;

    // The cookie's value: HMAC-SHA-256 of the key over a fixed label, in lower-case hex. It opens
    // nothing once the key changes and does not give the key away.
    const std::string& token() const { return token_; }
    // Whether `value` is the token, in constant time.
    bool matchesToken(std::string_view value) const;

private:
    using Digest = std::array<unsigned char, 32>;
    std::string comparedForm(std::string_view typed) const;
    static Digest digest(std::string_view key);

    std::string text_;
    KeyOrigin origin_;
    Digest digest_;
    std::string token_;
};

} // namespace harlume::http
