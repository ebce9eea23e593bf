// How many bytes the file system under a folder can still take from this process. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harlume {

// The bytes available to an unprivileged writer on the file system that holds `dir`; nullopt when
// the system cannot tell.
std::optional<std::int64_t> availableBytes(const std::string& dir);

} // namespace harlume
