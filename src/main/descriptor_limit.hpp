// The process's limit on open descriptors, raised at start-up: each connection holds one, and the
// soft limit that a login gives programs (often 1024) is far below what the system allows.
// Called once from main, on the main thread, before serving starts.
#pragma once

#include <optional>
#include <string>
#include <sys/resource.h>

namespace harlume {

// Below this many descriptors, the start-up log says that the limit stays low.
inline constexpr rlim_t lowDescriptorLimit = 4096;

struct DescriptorLimit {
    rlim_t soft = 0; // the soft limit after the raise (the earlier one when raising failed)
    rlim_t hard = 0;
};

// Raises the soft limit to the hard one; the limits as they then are, nothing when they cannot be
// read.
std::optional<DescriptorLimit> raiseDescriptorLimit();

// The log message for a limit that stays below lowDescriptorLimit; "" when it is high enough.
std::string lowLimitMessage(const DescriptorLimit& limit);

} // namespace harlume
