#include "main/descriptor_limit.hpp"

namespace harlume {

std::optional<DescriptorLimit> raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is refused (the kernel caps descriptors at fs.nr_open): the soft
        // one then stays as it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return DescriptorLimit{limit.rlim_cur, limit.rlim_max};
}

std::string lowLimitMessage(const DescriptorLimit& limit)
{
    if (limit.soft >= lowDescriptorLimit)
        return {};
    const std::string hard = limit.hard == RLIM_INFINITY ? "unlimited" : std::to_string(limit.hard);
    return "[harlume] open-file limit stays at " + std::to_string(limit.soft) + " (hard limit " + hard
        + "): few connections can be held at once; raise the hard limit (ulimit -Hn, or LimitNOFILE= "
          "in a systemd unit)";
}

} // namespace harlume
