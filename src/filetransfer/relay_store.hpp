// Relayed files as the relay folder holds them: the sender's name as listed, and a received file
// made into a waiting entry. Used by the multipart send and the resumable send, on their request's
// thread.
#pragma once

#include "filetransfer/state.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace harlume::filetransfer {

// The sender's name as relayed files carry it: trimmed, at most 40 characters, "A device" when
// nothing is left.
std::string relaySenderName(std::string_view raw);

// What a relayed file is listed with.
struct RelayEntry {
    std::string to; // the recipient's device id
    std::string fromName;
    std::string fileName; // as the sender named it, not yet made safe
    std::int64_t size = 0;
};

// Lists the stored file `path` in the relay folder `dir` for its recipient; its name is its
// transfer id. From then on the recipient's polls show it.
void listRelayedFile(
    LanfileState& state, const std::string& dir, const std::string& path, const RelayEntry& entry);

// Moves the finished file `path` in the relay folder `dir` to a new name "xfer-{digits}.bin",
// its transfer id, and lists it for the recipient. On failure `path` stays where it is.
[[nodiscard]] Status publishRelayedFile(
    LanfileState& state, const std::string& dir, const std::string& path, const RelayEntry& entry);

} // namespace harlume::filetransfer
