/*
 * Checks resumable uploads: a table gives each one an id, keeps its bytes and a record in hidden
 * files in the shared folder, and finds it again from those files when a new table is made. A fake
 * clock moves uploads past their one-day lifetime, and file times are set by hand where recovery
 * has to judge age. The last test leaves the table out and uses two threads to show a newer claim
 * stopping an older one.
 */
#include "filetransfer/upload_table.hpp"

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace harlume::filetransfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::FakeClock;

UploadPlan sharePlan(const std::string& root, std::int64_t length)
{
    UploadPlan plan;
    plan.length = length;
    // Bytes that a text record could mangle: a line feed, a percent sign, invalid UTF-8.
    plan.fileName = "odd\nname 100%\xff.bin";
    plan.root = root;
    plan.folder = "sub dir/deeper";
    return plan;
}

// Returns void because ASSERT_EQ needs that. A failure ends this helper but not the calling test.
// utime stores whole seconds here, so callers stay an hour clear of the one-day limit.
void setModified(const std::string& path, WallClock::time_point when)
{
    const std::time_t t = WallClock::to_time_t(when);
    const utimbuf times{t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// Returns every entry, visible ones too, so a comparison also catches files that should not be
// there. The set makes the unspecified directory order irrelevant.
std::set<std::string> hiddenNames(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(UploadTable, ShareUploadKeepsHiddenFilesAndIsFoundAgainAfterARestart)
{
    test::TempDir share;
    FakeClock clock;
    std::string id;
    {
        // The inner scope destroys the first table before the second is made, as ending the
        // program would. Only the id is carried out of it.
        UploadTable uploads(clock.wallFn());
        const auto created = uploads.create(sharePlan(share.str(), 10), share.str());
        ASSERT_TRUE(created.ok()) << created.error().describe();
        const auto& upload = *created;
        id = upload->id();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(uploads.find(id, share.str()), upload);
        EXPECT_EQ(hiddenNames(share.path()),
            (std::set<std::string>{".harlume-upload-" + id, ".harlume-upload-" + id + ".info"}));
        // Written straight to the file, past the table. The new table can learn of these bytes
        // only from disk, hence the offset of 5 below.
        share.write(".harlume-upload-" + id, "12345"); // five bytes arrived before the restart
    }
    UploadTable restarted(clock.wallFn());
    restarted.recover(share.str());
    const auto again = restarted.find(id, share.str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->offset(), 5);
    EXPECT_EQ(again->plan().length, 10);
    EXPECT_EQ(again->plan().fileName, sharePlan(share.str(), 10).fileName);
    EXPECT_EQ(again->plan().folder, "sub dir/deeper");
    EXPECT_EQ(again->plan().root, share.str());

    // The right length, but the final "g" is not a hexadecimal digit. The next id would step out
    // of the folder if it were joined to a path.
    EXPECT_FALSE(restarted.find("0123456789abcdef0123456789abcdeg", share.str()));
    EXPECT_FALSE(restarted.find("../" + id, share.str()));
    // Without a scan at start-up, the record is found when the upload is asked for.
    EXPECT_TRUE(UploadTable(clock.wallFn()).find(id, share.str()));
    // The files exist, but with an empty root the upload is not found.
    EXPECT_FALSE(UploadTable(clock.wallFn()).find(id, ""));
}

TEST(UploadTable, IdsDiffer)
{
    test::TempDir share;
    UploadTable uploads;
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        ids.insert(uploads.create(sharePlan(share.str(), 1), share.str()).value()->id());
    }
    // A repeated id would collapse in the set and leave fewer than 50.
    EXPECT_EQ(ids.size(), 50u);
}

TEST(UploadTable, AnUploadUntouchedForADayExpiresWithItsFiles)
{
    test::TempDir share;
    FakeClock clock;
    UploadTable uploads(clock.wallFn());
    const auto created = uploads.create(sharePlan(share.str(), 10), share.str());
    ASSERT_TRUE(created.ok()) << created.error().describe();
    const auto& upload = *created;
    const std::string id = upload->id();

    clock.advance(24h);
    EXPECT_TRUE(uploads.find(id, share.str())) << "exactly a day old stays";
    // Restarts the day: the find after the next 24 hours comes 48 hours after creation and still
    // succeeds.
    upload->advance(3, clock.wall()); // a write touches it
    clock.advance(24h);
    EXPECT_TRUE(uploads.find(id, share.str()));
    {
        // While this claim lives, age does not matter. It ends with the scope, and the find below
        // then fails with no further move of the clock.
        const auto claim = upload->claim(nullptr);
        clock.advance(25h);
        EXPECT_TRUE(uploads.find(id, share.str())) << "a request is still working on it";
    }
    // No clean-up is called in between: this lookup leaves both the upload and its hidden files
    // gone.
    EXPECT_FALSE(uploads.find(id, share.str()));
    EXPECT_TRUE(hiddenNames(share.path()).empty());
}

TEST(UploadTable, RecoveryRemovesExpiredAndDamagedUploadsAndKeepsYoungOrphanBytes)
{
    test::TempDir share;
    FakeClock clock;
    // One upload for each outcome: kept, too old, unreadable record, and a record whose data file
    // is missing.
    std::string live, old, damaged, recordOnly;
    {
        UploadTable first(clock.wallFn());
        live = first.create(sharePlan(share.str(), 10), share.str()).value()->id();
        old = first.create(sharePlan(share.str(), 10), share.str()).value()->id();
        damaged = first.create(sharePlan(share.str(), 10), share.str()).value()->id();
        recordOnly = first.create(sharePlan(share.str(), 10), share.str()).value()->id();
    }
    const auto data = [&](const std::string& id) { return share.str(".harlume-upload-" + id); };
    // Both files are made old, so the upload has expired whichever of the two times is consulted.
    for (const std::string& path : {data(old), data(old) + ".info"})
        setModified(path, clock.wall() - 25h);
    share.write(".harlume-upload-" + damaged + ".info", "length twelve\n");
    fs::remove(data(recordOnly));
    // Bytes whose record never came: kept for a day in case it is still being written.
    const std::string youngOrphan(32, 'a');
    const std::string oldOrphan(32, 'b');
    share.write(".harlume-upload-" + youngOrphan, "x");
    share.write(".harlume-upload-" + oldOrphan, "x");
    setModified(data(oldOrphan), clock.wall() - 25h);
    share.write("visible.txt", "stays");

    UploadTable restarted(clock.wallFn());
    restarted.recover(share.str());
    // The damaged upload and the one without data go although they are young. The visible file
    // shows that recovery leaves other files in the folder alone.
    EXPECT_EQ(hiddenNames(share.path()),
        (std::set<std::string>{".harlume-upload-" + live, ".harlume-upload-" + live + ".info",
            ".harlume-upload-" + youngOrphan, "visible.txt"}));
    EXPECT_TRUE(restarted.find(live, share.str()));
}

// A body that waits, as a dead connection does, until it is interrupted.
class HangingBody : public http::BodySource {
public:
    // Reports that it is reading, then blocks. Waiting releases the lock, so interrupt can get in,
    // and the predicate covers an interrupt that came first. The 20 second limit keeps a failing
    // test from hanging.
    std::size_t read(std::span<char>, std::error_code& ec) override
    {
        std::unique_lock lock(m_);
        reading_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [&] { return interrupted_; });
        ec = std::make_error_code(std::errc::operation_canceled);
        return 0;
    }
    void interrupt() override
    {
        std::lock_guard lock(m_);
        interrupted_ = true;
        changed_.notify_all();
    }
    void waitUntilReading()
    {
        std::unique_lock lock(m_);
        changed_.wait_for(lock, 20s, [&] { return reading_; });
    }

private:
    std::mutex m_;
    // Shared by both flags. The two waiters look for different ones, so notify_all is used to
    // reach the right one.
    std::condition_variable changed_;
    bool reading_ = false;
    bool interrupted_ = false;
};

TEST(ResumableUpload, ANewerClaimInterruptsTheHolderStillReadingItsBody)
{
    ResumableUpload upload("id", {}, "/nonexistent", "", 0, WallClock::now());
    HangingBody body;
    std::thread holder([&] {
        const auto claim = upload.claim(&body);
        ASSERT_TRUE(claim);
        std::error_code ec;
        char buf[16];
        body.read(buf, ec);
        // Runs while the claim is still held, so the newer claim must not be granted until the
        // offset is already 7.
        upload.advance(7, WallClock::now()); // what it wrote before it was stopped stays
    });
    // Without this wait the main thread might claim first, and the holder would then be the newer
    // claim.
    body.waitUntilReading();
    const auto start = std::chrono::steady_clock::now();
    const auto claim = upload.claim(nullptr);
    EXPECT_TRUE(claim);
    // Well under the 20 seconds after which the body gives up by itself, so passing means that the
    // read was interrupted and did not time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(upload.offset(), 7);
    holder.join();
}

} // namespace
} // namespace harlume::filetransfer
