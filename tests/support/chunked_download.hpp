// Saves a reply body that comes in chunks (or up to the close) into a file, as a browser's
// download manager would: pieces of zeros become holes, so that a huge archive costs no disk, and
// the caller may stop reading midway, or pause at a byte count to change the files meanwhile.
#pragma once

#include "support/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace harlume::test {

struct SavedBody {
    Response head; // status and headers; `body` stays empty
    std::uint64_t bytes = 0; // body bytes saved
    bool whole = false; // the body ended as its framing says (the last chunk came)
};

struct SaveOptions {
    // Called once, with reading paused, when `pauseAt` body bytes have been saved.
    std::uint64_t pauseAt = 0;
    std::function<void()> onPause;
    // Stops reading and closes the connection after this many body bytes (0: read to the end).
    std::uint64_t stopAt = 0;
    std::chrono::milliseconds limit = std::chrono::seconds(150);
};

// Sends `request` (a whole request, head and body) on a new connection to `port` and saves the
// reply's body to `file`.
SavedBody saveReply(
    int port, std::string_view request, const std::filesystem::path& file, const SaveOptions& options = {});

} // namespace harlume::test
