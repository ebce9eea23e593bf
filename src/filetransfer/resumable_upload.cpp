#include "filetransfer/resumable_upload.hpp"

#include "filetransfer/file_moves.hpp"
#include "filetransfer/paths.hpp"
#include "filetransfer/relay_store.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t pieceSize = std::size_t{256} * 1024;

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

AppendResult appendBody(ResumableUpload& upload, http::BodySource& body, const WallClockFn& now)
{
    std::int64_t offset = upload.offset();
    const std::int64_t length = upload.plan().length;
    UniqueFd fd(::open(upload.dataPath().c_str(), O_WRONLY | O_CLOEXEC));
    // Bytes past the offset are the tail of a write that failed midway: they were never counted.
    if (!fd || ::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) != offset)
        return {Appended::writeFailed, lastError()};
    std::vector<char> scratch(pieceSize);
    while (offset < length) {
        const auto room = static_cast<std::size_t>(length - offset);
        const http::BodySource::Moved moved = body.moveTo(fd.get(), room, scratch);
        // What reached the disk counts, also when the body or the disk then failed, so that the
        // client resumes right after it.
        if (moved.bytes > 0) {
            offset += static_cast<std::int64_t>(moved.bytes);
            upload.advance(offset, now());
        }
        if (moved.writeError)
            return {Appended::writeFailed, moved.writeError};
        if (moved.readError == std::errc::operation_canceled)
            return {Appended::interrupted, {}};
        if (moved.readError)
            return {Appended::brokeOff, {}};
        if (moved.bytes == 0)
            return {Appended::whole, {}};
    }
    // The upload is whole: one more byte of body is one too many.
    std::error_code ec;
    const std::size_t extra = body.read(std::span(scratch).first(1), ec);
    if (ec == std::errc::operation_canceled)
        return {Appended::interrupted, {}};
    if (ec)
        return {Appended::brokeOff, {}};
    return {extra > 0 ? Appended::overflow : Appended::whole, {}};
}

namespace {

Undelivered failedWith(Error cause)
{
    return {TreeStep::failed, {}, std::move(cause)};
}

// The tree's folders below the upload's target, made and entered without following a link; the
// file goes into the last under a safe, unique name.
Result<void, Undelivered> deliverIntoTree(const UploadPlan& plan, const std::string& data)
{
    const std::string targetPath = uploadFolder(plan.root, plan.folder);
    const UniqueFd target = openFolder(targetPath);
    if (!target)
        return failedWith(Error::fromErrno("open " + targetPath));
    const SplitPath tree = splitRelativePath(plan.tree);
    if (!tree.problem.empty()) // a damaged record: checked at creation, never passes here
        return failedWith(Error(make_error_code(std::errc::invalid_argument), "tree " + plan.tree));
    TreeOutcome entered = enterFolders(target.get(), tree.segments, Missing::create);
    switch (entered.step) {
    case TreeStep::entered: break;
    case TreeStep::link:
    case TreeStep::notFolder: return Undelivered{entered.step, entered.segment, std::nullopt};
    case TreeStep::missing:
    case TreeStep::failed: return failedWith(Error(entered.error, "folder " + entered.segment));
    }
    if (Status moved = moveIntoFolder(data, entered.folder.get(), safeName(plan.fileName)); !moved)
        return failedWith(moved.error());
    return {};
}

} // namespace

Result<void, Undelivered> deliver(ResumableUpload& upload, LanfileState& state, WallClock::time_point now)
{
    const UploadPlan& plan = upload.plan();
    const std::string& data = upload.dataPath();
    if (plan.kind == UploadKind::share && !plan.tree.empty()) {
        if (Result<void, Undelivered> delivered = deliverIntoTree(plan, data); !delivered)
            return delivered;
    } else {
        Status delivered = plan.kind == UploadKind::share
            ? moveIntoPlace(data, uploadFolder(plan.root, plan.folder), safeName(plan.fileName))
            : publishRelayedFile(state, data.substr(0, data.rfind('/')), data,
                {.to = plan.to, .fromName = plan.fromName, .fileName = plan.fileName, .size = plan.length});
        if (!delivered)
            return failedWith(delivered.error());
    }
    // A record left behind finds no bytes at the next scan, which then removes it.
    if (!upload.recordPath().empty())
        ::unlink(upload.recordPath().c_str());
    upload.setPhase(ResumableUpload::Phase::complete, now);
    return {};
}

} // namespace harlume::filetransfer
