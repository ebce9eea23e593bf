/*
 * Exercises the file helpers on a real temporary folder: replacing a file as a whole, temporary
 * files that belong to an object, folders with random names, and the test for a folder. Failures
 * are provoked with a missing parent or a folder without write permission, and the error has to
 * carry the system's cause. The permission cases are skipped for root, whom such modes do not
 * stop.
 */
#include "util/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace harlume {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits without the file type, or 0 when stat fails, which equals none of the
// modes expected here.
mode_t modeOf(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(WriteFileAtomically, ReplacesContentKeepsModeAndLeavesNoTemporaryFile)
{
    const test::TempDir dir;
    const std::string path = (dir.path() / "root.txt").string();
    ASSERT_TRUE(writeFileAtomically(path, "first", 0600).ok());
    EXPECT_EQ(test::readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    // The mode is changed to something other than the 0600 passed next, so the check tells a kept
    // mode from a newly applied one.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(writeFileAtomically(path, "second", 0600).ok());
    EXPECT_EQ(test::readFile(path), "second");
    EXPECT_EQ(modeOf(path), 0640u);
    // A single entry means that the temporary file became root.txt and no second file was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, FailureIsReportedAndTheOldContentStays)
{
    const test::TempDir dir;
    const Status missing = writeFileAtomically((dir.path() / "missing" / "root.txt").string(), "x", 0600);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    // The error names the temporary file, not the target, because creating it in the target's
    // folder is the step that failed.
    EXPECT_NE(missing.error().describe().find("/missing/root.txt.tmp-"), std::string::npos)
        << missing.error().describe();
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    const fs::path folder = dir.mkdir("locked");
    const std::string path = (folder / "root.txt").string();
    ASSERT_TRUE(writeFileAtomically(path, "kept", 0600).ok());
    // Reading and entering stay allowed, creating entries does not. The file keeps its own write
    // permission, so only a write that needs a new entry fails here.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const Status refused = writeFileAtomically(path, "lost", 0600);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), std::errc::permission_denied);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(test::readFile(path), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The file's life is tied to its TempFile: leaving the scope deletes it unless keep() was called.
// The name starts with the prefix and ends with the suffix given to create().
TEST(TempFile, RemovesItselfUnlessKept)
{
    const test::TempDir dir;
    const std::string prefix = (dir.path() / "part-").string();
    std::string dropped;
    {
        Result<TempFile> file = TempFile::create(prefix, ".bin", 0600);
        ASSERT_TRUE(file.ok()) << file.error().describe();
        dropped = file->path();
        EXPECT_TRUE(dropped.starts_with(prefix) && dropped.ends_with(".bin")) << dropped;
        ASSERT_TRUE(writeAll(file->fd(), "bytes").ok());
        EXPECT_TRUE(fs::exists(dropped));
    }
    EXPECT_FALSE(fs::exists(dropped));

    std::string kept;
    {
        Result<TempFile> file = TempFile::create(prefix, {}, 0600);
        ASSERT_TRUE(file.ok()) << file.error().describe();
        ASSERT_TRUE(writeAll(file->fd(), "bytes").ok());
        // Closing the descriptor does not give up the file; it still needs keep() to outlive the
        // scope.
        ASSERT_TRUE(file->close().ok());
        TempFile moved = std::move(file).value(); // the owner moves, the file does not go
        // After keep() the destructor leaves the file alone, and the returned path is what remains
        // to find it by.
        kept = moved.keep();
    }
    EXPECT_EQ(test::readFile(kept), "bytes");
    EXPECT_EQ(modeOf(kept), 0600u);
}

TEST(TempFile, FailureKeepsItsCause)
{
    const test::TempDir dir;
    const Result<TempFile> missing = TempFile::create((dir.path() / "missing" / "x-").string(), {}, 0600);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(missing.error().context().starts_with("open " + (dir.path() / "missing" / "x-").string()))
        << missing.error().context();

    // A folder with a random name reports a missing parent the same way.
    const Result<std::string> folder
        = makeFolderWithRandomName((dir.path() / "missing" / "f-").string(), 0700);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code(), std::errc::no_such_file_or_directory);

    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    const fs::path locked = dir.mkdir("locked");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const Result<TempFile> refused = TempFile::create((locked / "x-").string(), {}, 0600);
    // Permissions come back before the checks, since a failing ASSERT leaves the test at once and
    // would leave the folder locked.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), std::errc::permission_denied); // not "file exists"
}

// A link to a folder counts as a folder; a file, a missing path and an empty path do not.
TEST(IsDirectory, FollowsLinksAndRefusesWhatIsNoFolder)
{
    const test::TempDir dir;
    dir.mkdir("folder");
    dir.write("file", "x");
    fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
    const struct {
        std::string path;
        bool folder;
    } cases[] = {
        {dir.path().string(), true},
        {(dir.path() / "folder").string(), true},
        {(dir.path() / "link").string(), true},
        {(dir.path() / "file").string(), false},
        {(dir.path() / "missing").string(), false},
        {"", false},
        {dir.path().string() + std::string("\0/file", 6), false},
    };
    // The last path holds a zero byte after the folder's name. Cut off there, as a C string would
    // be, it would name the existing folder, so it has to be refused as a whole.
    for (const auto& c : cases)
        EXPECT_EQ(isDirectory(c.path), c.folder) << c.path;
}

} // namespace
} // namespace harlume
