// Decoding of a poll's body: the first JSON value of at most 64 KiB, read as an object with the
// string members "id" and "name". Whatever cannot be decoded is left empty; nothing fails.
// Pure; fed by the poll handler on its request's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace harlume::filetransfer {

inline constexpr std::size_t pollBodyLimit = 65536;

struct PollRequest {
    std::string id;
    std::string name;
};

// Takes the body in pieces and stops wanting more as soon as the first value is complete.
class PollBodyDecoder {
public:
    PollBodyDecoder();
    ~PollBodyDecoder();
    PollBodyDecoder(const PollBodyDecoder&) = delete;
    PollBodyDecoder& operator=(const PollBodyDecoder&) = delete;

    // Feeds the next piece of the body. False once no more input is wanted: the first value is
    // complete, the input is not JSON, or the limit is reached.
    bool feed(std::string_view piece);
    // The decoded request, after the last piece (an unfinished value decodes to nothing).
    PollRequest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes a whole body at once.
PollRequest decodePollBody(std::string_view body);

} // namespace harlume::filetransfer
