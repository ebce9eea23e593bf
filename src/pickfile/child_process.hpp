// Runs a helper program as a child process: found on PATH, standard output captured, standard
// input and error on /dev/null, killed at a time limit. Used by the folder dialog on a request's
// thread; any number of runs may go on at once on different threads.
#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace harlume::pickfile {

enum class RunEnd {
    exited, // the program ended by itself; see `exitStatus`
    killed, // the time limit passed, or a signal ended it
    failed, // it could not be started for another reason; see `error`
    unavailable, // no executable file of that name on PATH; see `error`
};

struct RunResult {
    RunEnd end = RunEnd::failed;
    int exitStatus = -1;
    std::string out; // standard output as far as it was read
    std::string error;
};

// Searches PATH (each directory in turn; an empty entry is the working directory) for an executable
// regular file named `name`; a `name` with a slash is taken as it is. Returns its path, or "" with
// `ec` set to `no_such_file_or_directory` when there is none.
std::string findOnPath(const std::string& name, std::error_code& ec);

// Runs `argv` (argv[0] looked up with findOnPath) with the environment of this process and waits
// for it at most `limit`; at the limit the child is killed with SIGKILL. The child is always
// reaped before this returns.
RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

} // namespace harlume::pickfile
