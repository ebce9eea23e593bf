// The process's one logger: lines on standard error, each prefixed with the local date and time
// ("2026/12/15 16:47:02 "). The program's own messages begin with "[harlume] ".
// Safe from any thread: each line goes out in one write.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace harlume {

// Writes one log line; a line feed is added unless `message` ends in one.
void logLine(std::string_view message);

// Writes `message` as one log line whatever it holds: each control character (a line end in a
// name a client chose, say) is written as "\xNN", so that no part of it can pass for a line of
// its own.
void logOneLine(std::string_view message);

// What an exception says, for a log line: what() for a std::exception, a fixed text for anything
// else.
std::string describeException(const std::exception_ptr& error);

} // namespace harlume
