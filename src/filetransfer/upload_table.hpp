// The resumable uploads of the run, by id: creating them with their files, finding them again
// (also from a record that an earlier run left in the shared folder), and removing the expired
// ones with their bytes. One table per process, used by every request thread; its lock covers
// table operations only, never file work.
#pragma once

#include "filetransfer/resumable_upload.hpp"
#include "util/mutex.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

namespace harlume::filetransfer {

class UploadTable {
public:
    explicit UploadTable(WallClockFn clock = &WallClock::now);

    // Takes up the uploads whose records lie at the top of the shared folder `root`, and removes
    // the expired ones, records and bytes. At start-up, and for a newly created upload.
    void recover(const std::string& root);

    // A new upload for `plan`, its empty data file created (and, for the share, its record
    // written) in `dir`: the top of the shared folder, or the relay folder. Fails when a file
    // cannot be created or the kernel gives no random id.
    [[nodiscard]] Result<std::shared_ptr<ResumableUpload>> create(
        const UploadPlan& plan, const std::string& dir);

    // The upload `id`, looked up in the table and then among the records at the top of `root`;
    // nullptr when unknown, malformed or expired (an expired upload's files are removed).
    std::shared_ptr<ResumableUpload> find(const std::string& id, const std::string& root);

    // Drops `id` from the table; its files are the caller's business.
    void forget(const std::string& id);

    WallClock::time_point now() const { return clock_(); }

private:
    std::shared_ptr<ResumableUpload> load(const std::string& id, const std::string& root) const;
    void sweep();

    Mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<ResumableUpload>> uploads_ HARLUME_GUARDED_BY(mu_);
    WallClockFn clock_;
};

// Removes the files of `upload` that still hold its bytes or its record.
void removeUploadFiles(const ResumableUpload& upload);

} // namespace harlume::filetransfer
