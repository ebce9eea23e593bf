#include "filetransfer/resumable_upload.hpp"

namespace harlume::filetransfer {

namespace {

// An interrupted holder only has to finish the disk write it is in; a holder that stays longer is
// stuck on the disk, and the newcomer is told to come back.
constexpr auto claimWait = std::chrono::seconds(10);

} // namespace

ResumableUpload::ResumableUpload(std::string id, UploadPlan plan, std::string dataPath,
    std::string recordPath, std::int64_t offset, WallClock::time_point touched)
    : id_(std::move(id))
    , plan_(std::move(plan))
    , dataPath_(std::move(dataPath))
    , recordPath_(std::move(recordPath))
    , offset_(offset)
    , touched_(touched)
{
}

std::unique_ptr<ResumableUpload::Claim> ResumableUpload::claim(http::BodySource* writer)
{
    const auto deadline = std::chrono::steady_clock::now() + claimWait;
    MutexLock lock(mu_);
    while (held_) {
        if (writer_ != nullptr)
            writer_->interrupt(); // the holder is still in its handler until it releases under mu_
        if (released_.wait_until(mu_, deadline) == std::cv_status::timeout && held_)
            return nullptr;
    }
    held_ = true;
    writer_ = writer;
    return std::make_unique<Claim>(*this);
}

void ResumableUpload::release()
{
    {
        MutexLock lock(mu_);
        held_ = false;
        writer_ = nullptr;
    }
    released_.notify_all();
}

ResumableUpload::Phase ResumableUpload::phase() const
{
    MutexLock lock(mu_);
    return phase_;
}

std::int64_t ResumableUpload::offset() const
{
    MutexLock lock(mu_);
    return offset_;
}

WallClock::time_point ResumableUpload::touched() const
{
    MutexLock lock(mu_);
    return touched_;
}

bool ResumableUpload::expired(WallClock::time_point now) const
{
    MutexLock lock(mu_);
    return !held_ && now - touched_ > uploadLifetime;
}

void ResumableUpload::advance(std::int64_t offset, WallClock::time_point now)
{
    MutexLock lock(mu_);
    offset_ = offset;
    touched_ = now;
}

void ResumableUpload::setPhase(Phase phase, WallClock::time_point now)
{
    MutexLock lock(mu_);
    phase_ = phase;
    touched_ = now;
}

} // namespace harlume::filetransfer
