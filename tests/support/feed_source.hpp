// A request body served from memory, in pieces of chosen sizes, for the multipart tests, the
// multipart fuzz target and the in-process handler tests. Header-only and free of GoogleTest, so
// that the fuzz target can use it too. Read from one thread at a time.
#pragma once

#include "http/body_source.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace harlume::test {

inline constexpr std::size_t neverFail = std::numeric_limits<std::size_t>::max();

// Hands out `body` (which must outlive the source) in pieces of the sizes in `pieces`, cycled (a
// 0 counts as 1); as much as the reader asks for when there are none. Once `failAt` bytes are
// out, every further read fails as a broken-off client would, in place of the regular end.
class FeedSource final : public http::BodySource {
public:
    explicit FeedSource(
        std::string_view body, std::vector<std::size_t> pieces = {}, std::size_t failAt = neverFail)
        : body_(body)
        , pieces_(std::move(pieces))
        , failAt_(failAt)
    {
    }

    std::size_t read(std::span<char> buf, std::error_code& ec) override
    {
        if (buf.empty())
            ++emptyReads_;
        if (pos_ >= failAt_) {
            ec = std::make_error_code(std::errc::connection_reset);
            return 0;
        }
        if (pos_ == body_.size()) {
            ++readsAtEnd_;
            return 0;
        }
        std::size_t n = std::min({buf.size(), body_.size() - pos_, failAt_ - pos_});
        if (!pieces_.empty())
            n = std::min(n, std::max<std::size_t>(1, pieces_[next_++ % pieces_.size()]));
        std::copy_n(body_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    void interrupt() override { } // never read from two threads here

    // Bytes handed out so far.
    std::size_t delivered() const { return pos_; }
    // Reads after the body had ended: a reader should need one at most.
    int readsAtEnd() const { return readsAtEnd_; }
    // Reads into an empty buffer, which no reader should make.
    int emptyReads() const { return emptyReads_; }

private:
    std::string_view body_;
    std::vector<std::size_t> pieces_;
    std::size_t failAt_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
    int readsAtEnd_ = 0;
    int emptyReads_ = 0;
};

} // namespace harlume::test
