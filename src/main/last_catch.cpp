#include "main/last_catch.hpp"

#include "util/log.hpp"

#include <unistd.h>

#include <cstdlib>

namespace harlume {

int runOrExit(const std::function<int()>& body)
{
    try {
        return body();
    } catch (...) {
        try {
            logLine("[harlume] stopped: " + describeException(std::current_exception()));
        } catch (...) {
            // Out of memory even for the line: the bare words, without the time.
            constexpr std::string_view line = "[harlume] stopped: out of memory\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        std::_Exit(1);
    }
}

} // namespace harlume
