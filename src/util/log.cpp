#include "util/log.hpp"

#include <ctime>
#include <string>
#include <unistd.h>

namespace harlume {

void logLine(std::string_view message)
{
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line(stamp, n);
    line += message;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (w <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
}

} // namespace harlume
