// One resumable upload: what it was created for, where its bytes wait, how many have arrived, and
// which request may act on it; and the two things a request does to it, appending a body and
// delivering the finished file. Shared by the requests for it, each on its own thread, and by the
// table of uploads; a request acts only while it holds the upload's claim.
#pragma once

#include "filetransfer/upload_plan.hpp"
#include "http/body_source.hpp"
#include "util/mutex.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace harlume::filetransfer {

class LanfileState;

using WallClock = std::chrono::system_clock;
using WallClockFn = std::function<WallClock::time_point()>;

// An upload untouched for this long is removed with its bytes.
inline constexpr auto uploadLifetime = std::chrono::hours(24);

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

// How appending a request body ended.
enum class Appended { whole, interrupted, brokeOff, overflow, writeFailed };

struct AppendResult {
    Appended how = Appended::whole;
    std::error_code writeError; // for `writeFailed`
};

// Appends `body` to the upload's bytes from its current offset, never past its length, and advances
// the offset with every piece on disk, so that a body that breaks off keeps all it brought. A body
// longer than the upload left is `overflow`, once the upload is full. For the claim's holder.
AppendResult appendBody(ResumableUpload& upload, http::BodySource& body, const WallClockFn& now);

// Why a finished upload could not land: the tree it goes into is blocked at `segment` by a link or
// by something that is no folder (`step`), or the file system failed (`failed`, with its cause).
// The bytes stay for another try.
struct Undelivered {
    TreeStep step = TreeStep::failed;
    std::string segment;
    std::optional<Error> cause;
};

// Puts the finished upload where a multipart request would have: under a safe, unique name in its
// folder (and its tree), or in the relay table of `state` for its recipient; then removes its
// record and marks it complete. For the claim's holder.
Result<void, Undelivered> deliver(ResumableUpload& upload, LanfileState& state, WallClock::time_point now);

} // namespace harlume::filetransfer
