// Runs a helper program as a child process: found on PATH, standard output captured, standard
// input and error on /dev/null, killed at a time limit. Used by the folder dialog on a request's
// thread; any number of runs may go on at once on different threads.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace harlume::pickfile {

// A program that ran: to its end, or until it was killed.
struct Run {
    bool killed = false; // the time limit passed, or a signal ended it
    int exitStatus = -1; // when it ended by itself
    std::string out; // standard output as far as it was read
};

// Why a program could not run, beside the system's own codes.
enum class RunError {
    notOnPath = 1, // no executable file of that name on PATH
};
std::error_code make_error_code(RunError e);

// Searches PATH (each directory in turn; an empty entry is the working directory) for an executable
// regular file named `name`; a `name` with a slash is taken as it is. Its path, or `notOnPath`.
[[nodiscard]] Result<std::string> findOnPath(const std::string& name);

// Runs `argv` (argv[0] looked up with findOnPath) with the environment of this process and waits
// for it at most `limit`; at the limit the child is killed with SIGKILL. The child is always
// reaped before this returns. Fails when the program cannot be started: `notOnPath` in the context
// `exec: "name"`, or the system's cause.
[[nodiscard]] Result<Run> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

} // namespace harlume::pickfile

template <> struct std::is_error_code_enum<harlume::pickfile::RunError> : std::true_type {
};
