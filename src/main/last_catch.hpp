// The last catch at the top of the program: an exception that nothing else handled becomes one
// log line and exit status 1 instead of std::terminate. Called by main, around start-up and
// serving on the main thread.
#pragma once

#include <functional>

namespace harlume {

// Runs `body` and returns its result. Should it throw, logs "[harlume] stopped: <what>" and ends
// the process at once with status 1, without unwinding what connection threads may still use.
int runOrExit(const std::function<int()>& body);

} // namespace harlume
