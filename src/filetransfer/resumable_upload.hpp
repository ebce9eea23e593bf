// One resumable upload: what it was created for, where its bytes wait, how many have arrived, and
// which request may act on it. Shared by the requests for it, each on its own thread, and by the
// table of uploads; a request acts only while it holds the upload's claim.
#pragma once

#include "http/body_source.hpp"
#include "util/mutex.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

namespace harlume::filetransfer {

using WallClock = std::chrono::system_clock;

// An upload untouched for this long is removed with its bytes.
inline constexpr auto uploadLifetime = std::chrono::hours(24);

enum class UploadKind { share, relay };

// What the creating request asked for; fixed for the upload's life.
struct UploadPlan {
    UploadKind kind = UploadKind::share;
    std::int64_t length = 0;
    std::string fileName; // as the client named it, not yet made safe
    std::string root; // share: the shared folder when the upload was created
    std::string folder; // share: the client path of the target folder
    std::string tree; // share: the folders below it to put the file in, safe names joined by "/"
    std::string to; // relay: the recipient's device id
    std::string fromName; // relay: the sender's name, ready to list
};

class ResumableUpload {
public:
    enum class Phase { receiving, complete, removed };

    // `dataPath` holds the bytes so far (`offset` of them); `recordPath` the plan on disk, "" when
    // the upload lives for the run only.
    ResumableUpload(std::string id, UploadPlan plan, std::string dataPath, std::string recordPath,
        std::int64_t offset, WallClock::time_point touched);

    const std::string& id() const { return id_; }
    const UploadPlan& plan() const { return plan_; }
    const std::string& dataPath() const { return dataPath_; }
    const std::string& recordPath() const { return recordPath_; }

    // The right to act on the upload, held by one request at a time; released when destroyed.
    class Claim {
    public:
        explicit Claim(ResumableUpload& upload)
            : upload_(upload)
        {
        }
        ~Claim() { upload_.release(); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        ResumableUpload& upload_;
    };

    // Takes the claim for a request that reads its body through `writer` (nullptr for one that
    // writes nothing). A holder still reading its body is interrupted first, so the newest request
    // wins over a connection that died; it keeps what it wrote. nullptr when the holder has not let
    // go within a few seconds.
    std::unique_ptr<Claim> claim(http::BodySource* writer);

    Phase phase() const;
    std::int64_t offset() const;
    WallClock::time_point touched() const;
    // Unclaimed and untouched for longer than `uploadLifetime`.
    bool expired(WallClock::time_point now) const;

    // For the claim's holder: `offset` bytes are now in place, at `now`.
    void advance(std::int64_t offset, WallClock::time_point now);
    void setPhase(Phase phase, WallClock::time_point now);

private:
    void release();

    const std::string id_;
    const UploadPlan plan_;
    const std::string dataPath_;
    const std::string recordPath_;

    mutable Mutex mu_;
    std::condition_variable_any released_;
    bool held_ HARLUME_GUARDED_BY(mu_) = false;
    http::BodySource* writer_ HARLUME_GUARDED_BY(mu_) = nullptr;
    std::int64_t offset_ HARLUME_GUARDED_BY(mu_);
    WallClock::time_point touched_ HARLUME_GUARDED_BY(mu_);
    Phase phase_ HARLUME_GUARDED_BY(mu_) = Phase::receiving;
};

} // namespace harlume::filetransfer
