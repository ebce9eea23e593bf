// The real program started as a child process for HTTP tests: its own HOME and TMPDIR, its port
// read from the first line of its standard output, and stopped by its process id. Also runs the
// program or another command to its end, with a time limit, for any test.
#pragma once

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::test {

// The program under test: $HARLUME_BINARY, else build/harlume in the source tree.
std::string programPath();

struct Finished {
    int status = -1; // exit status, or -1 when killed by a signal or still running at the deadline
    std::string out;
    std::string err;
};

// Runs the program to its end (or kills it after `limit`) and collects both outputs, byte for byte.
Finished runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// The same for another command: argv[0] is looked up on PATH.
Finished runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Limits on open descriptors that a child starts with, set between fork and exec.
struct DescriptorLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

class ServerProcess {
public:
    enum class Mode { headless, window };

    // Starts `-headless -addr 127.0.0.1:0` (no -headless in window mode) plus `extraArgs`, with HOME
    // and TMPDIR in fresh folders unless `env` sets them (the value "\x01unset" removes a variable).
    // Waits for the port line (up to 30 s); throws when it does not come.
    // `limits`, when given, replace the descriptor limits this process would pass on.
    explicit ServerProcess(std::vector<std::string> extraArgs = {},
        std::map<std::string, std::string> env = {}, Mode mode = Mode::headless,
        std::optional<DescriptorLimits> limits = std::nullopt);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    const std::string& home() const { return home_; }
    const std::string& tmpdir() const { return tmpdir_; }
    // Standard error so far (waits up to `settle` for more to arrive).
    std::string stderrText(std::chrono::milliseconds settle = std::chrono::milliseconds(0));
    // Standard error so far, read until it holds `text` or `limit` has passed.
    std::string stderrUntil(
        std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits up to `limit` for the process to end by itself: its exit status, -1 when a signal
    // ended it, nothing when it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    // Kills the process and waits for it.
    void stop();

private:
    TempDir scratch_;
    std::string home_, tmpdir_;
    int pid_ = -1;
    int port_ = 0;
    int errFd_ = -1;
    std::string err_;
};

} // namespace harlume::test
