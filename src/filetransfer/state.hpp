// The one shared state of the process: the shared folder, the online devices, the relayed files
// and the relay directory, behind one mutex. Created once at start-up and used by every request
// thread; each operation holds the mutex only for a table operation, never for file work
// (creating the relay directory once is the single exception).
#pragma once

#include "util/mutex.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace harlume::filetransfer {

using Clock = std::chrono::steady_clock;

// One online device.
struct LanfileClient {
    std::string name;
    Clock::time_point lastSeen;
    std::string address; // the host it polled from, without port
};

// One relayed file waiting for its recipient.
struct LanfileTransfer {
    std::string to; // the recipient's device id
    std::string fromName;
    std::string name; // the file name shown to the recipient
    std::int64_t size = 0;
    std::string path; // the stored file in the relay directory
    Clock::time_point storedAt;
};

inline constexpr auto deviceLifetime = std::chrono::seconds(15);
inline constexpr auto transferLifetime = std::chrono::hours(1);

class LanfileState {
public:
    using ClockFn = std::function<Clock::time_point()>;

    // A state with empty tables, `root` as the shared folder and no relay directory yet.
    // `clock` is read for every point in time the state records or compares.
    explicit LanfileState(std::string root = {}, ClockFn clock = &Clock::now);

    std::string getRoot() const;
    // Makes `path` the shared folder in memory, then writes it to the root file (errors ignored).
    // Overlapping calls take turns, so that memory and file end with the same folder.
    void setRoot(const std::string& path);
    // The relay directory, created on first use; when it cannot be created, why (and it is tried
    // again next time).
    [[nodiscard]] Result<std::string> relayDirectory();
    // Drops devices silent for more than 15 s and relayed files older than an hour, then deletes
    // those files.
    void prune();
    Clock::time_point now() const { return clock_(); }

    // Records a poll of device `id`, replacing its earlier entry.
    void putClient(const std::string& id, LanfileClient client);

    struct PollView {
        std::vector<std::pair<std::string, std::string>> devices; // (id, name) of every online device
        std::vector<std::pair<std::string, LanfileTransfer>> inbox; // (transfer id, entry) for the device
    };
    // The online devices and the relayed files addressed to `deviceId`, taken in one hold.
    PollView pollView(const std::string& deviceId) const;

    void addTransfer(const std::string& tid, LanfileTransfer transfer);
    // A copy of the entry, so that it stays usable after another thread removes it.
    std::optional<LanfileTransfer> findTransfer(const std::string& tid) const;
    void removeTransfer(const std::string& tid);

private:
    Mutex choiceMu_; // held by setRoot across both of its writes; taken before mu_
    mutable Mutex mu_;
    std::string root_ HARLUME_GUARDED_BY(mu_);
    std::unordered_map<std::string, LanfileClient> clients_ HARLUME_GUARDED_BY(mu_);
    std::unordered_map<std::string, LanfileTransfer> transfers_ HARLUME_GUARDED_BY(mu_);
    std::string relayDir_ HARLUME_GUARDED_BY(mu_);
    ClockFn clock_;
};

// The shared state at program start: the shared folder read back from the root file when it
// still names a directory.
std::unique_ptr<LanfileState> newLanfileState();

// The root file's path inside the data directory (which this creates when missing).
std::string lanfileRootFile();

} // namespace harlume::filetransfer
