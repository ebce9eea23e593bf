/*
 * Formats log lines for standard error: logOneLine escapes its text and passes it to logLine,
 * which puts the time in front and hands the whole line to a single writeAll call.
 */
#include "util/log.hpp"

#include "util/files.hpp"

#include <cstdio>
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
    // The line is empty only when strftime gave 0 and the message is empty; back() must not be
    // called then.
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // Nowhere to report a failure to write the log.
    (void)writeAll(STDERR_FILENO, line);
}

void logOneLine(std::string_view message)
{
    std::string line;
    line.reserve(message.size());
    for (const char c : message) {
        // Unsigned, so that UTF-8 bytes of 0x80 and up pass unescaped even where char is signed; a
        // line feed becomes \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            line += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        line += escaped;
    }
    logLine(line);
}

std::string describeException(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace harlume
