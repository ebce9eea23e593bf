/*
 * Exercises writeFileAtomically on real files in a temporary folder. It looks at content, mode and
 * the number of folder entries after successful writes, and at the returned error and the
 * surviving content after failed ones.
 */
#include "util/data_dir.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace harlume {
namespace {

namespace fs = std::filesystem;

// Masks off the file type and keeps the permission bits. A failed stat gives 0, which matches none
// of the modes expected here.
mode_t modeOf(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(WriteFileAtomically, ReplacesContentKeepsModeAndLeavesNoTemporaryFile)
{
    const test::TempDir dir;
    const std::string path = (dir.path() / "root.txt").string();
    // The result is an error code, so false means success.
    ASSERT_FALSE(writeFileAtomically(path, "first", 0600));
    EXPECT_EQ(test::readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    // 0640 differs from the 0600 passed below, which shows that an existing file's mode wins over
    // the argument.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_FALSE(writeFileAtomically(path, "second", 0600));
    EXPECT_EQ(test::readFile(path), "second");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, FailureIsReportedAndTheOldContentStays)
{
    const test::TempDir dir;
    EXPECT_EQ(writeFileAtomically((dir.path() / "missing" / "root.txt").string(), "x", 0600),
        std::errc::no_such_file_or_directory);
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    const fs::path folder = dir.mkdir("locked");
    const std::string path = (folder / "root.txt").string();
    ASSERT_FALSE(writeFileAtomically(path, "kept", 0600));
    // The file itself stays writable; it is the folder that accepts no new entry. Overwriting in
    // place would succeed here.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(writeFileAtomically(path, "lost", 0600), std::errc::permission_denied);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(test::readFile(path), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

} // namespace
} // namespace harlume
