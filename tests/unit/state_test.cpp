/*
 * Checks the state behind file transfers: the shared folder kept in memory and in a file under
 * HOME, the relay folder under TMPDIR, and devices and transfers that expire by age. The fixture
 * points both variables into a throwaway folder, and reading the root back through a newly made
 * state stands in for a restart. The pruning tests do without the fixture; the one about ages
 * passes in its own clock, so expiry can be tested to the nanosecond.
 */
#include "filetransfer/state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace harlume::filetransfer {
namespace {

namespace fs = std::filesystem;

// Points HOME and TMPDIR into a temporary folder for one test, then puts them back.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both values must be saved before setenv replaces them; otherwise TearDown would put the
        // temporary paths back.
        saveEnv("HOME", savedHome_);
        saveEnv("TMPDIR", savedTmp_);
        ::setenv("HOME", dir_.mkdir("home").c_str(), 1);
        ::setenv("TMPDIR", dir_.mkdir("tmp").c_str(), 1);
    }
    // GoogleTest calls this after a failed ASSERT in the test body too, so a failing test does not
    // leave the changed environment to the next one.
    void TearDown() override
    {
        restoreEnv("HOME", savedHome_);
        restoreEnv("TMPDIR", savedTmp_);
    }
    fs::path rootFile() const { return dir_.path() / "home/.harlume/lanfile-root.txt"; }

    test::TempDir dir_;

private:
    // Leaves the optional empty when the variable is not set, so that restoreEnv can tell "unset"
    // from "set to an empty string" and remove the variable again.
    static void saveEnv(const char* name, std::optional<std::string>& into)
    {
        if (const char* v = std::getenv(name))
            into = v;
    }
    static void restoreEnv(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> savedHome_, savedTmp_;
};

TEST_F(StateTest, RootFileIsReadBackOnlyWhenItNamesAFolder)
{
    const fs::path share = dir_.mkdir("my share");
    const fs::path file = dir_.write("plain.txt", "x");
    struct Case {
        std::optional<std::string> content; // nothing: no root file
        std::string expected;
    };
    // White space around the path is trimmed, the no-break space included. A regular file, a
    // missing path and a blank file all give an empty root. The NUL case passes its length of 3,
    // because a string built from the literal alone would end before the NUL.
    const Case cases[] = {
        {std::nullopt, ""}, {share.string(), share.string()},
        {" \t" + share.string() + "\n\u00a0", share.string()}, {file.string(), ""},
        {(dir_.path() / "missing").string(), ""}, {"  \n", ""},
        {share.string() + std::string("\0/x", 3), ""}, // the folder only up to a NUL byte
    };
    for (const auto& c : cases) {
        // Each case starts without the data folder, so the "no root file" case is real and no
        // content is carried over from the case before.
        fs::remove_all(dir_.path() / "home/.harlume");
        if (c.content)
            dir_.write("home/.harlume/lanfile-root.txt", *c.content);
        EXPECT_EQ(newLanfileState()->getRoot(), c.expected) << c.content.value_or("(no file)");
        // Holds for the case without a root file too: making the state creates the data folder.
        EXPECT_TRUE(fs::is_directory(dir_.path() / "home/.harlume"));
        if (c.content) { // a refused value stays in the file
            EXPECT_EQ(test::readFile(rootFile()), *c.content);
        }
    }
}

TEST_F(StateTest, SetRootWritesExactBytesWithPrivateModeAndKeepsExistingMode)
{
    LanfileState state;
    state.setRoot("/srv/share folder");
    EXPECT_EQ(state.getRoot(), "/srv/share folder");
    EXPECT_EQ(test::readFile(rootFile()), "/srv/share folder");
    // Readable and writable by the owner alone, 0600. The mask drops the set-id and sticky bits
    // from the comparison.
    EXPECT_EQ(fs::status(rootFile()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write);

    // Widens the mode to 0640, which the next setRoot has to keep rather than return to 0600.
    fs::permissions(rootFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    state.setRoot("/b");
    EXPECT_EQ(test::readFile(rootFile()), "/b");
    EXPECT_EQ(fs::status(rootFile()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(rootFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StateTest, SetRootKeepsMemoryValueWhenFileCannotBeWritten)
{
    ::setenv("HOME", (dir_.path() / "plain-file-home").c_str(), 1);
    // With a regular file as HOME, no folder can be made below it. This fails for root as well,
    // which a test based on permissions would not.
    dir_.write("plain-file-home", "not a folder");
    LanfileState state;
    state.setRoot("/x");
    EXPECT_EQ(state.getRoot(), "/x");
}

TEST_F(StateTest, OverlappingChoicesLeaveMemoryAndFileAgreeing)
{
    // Two pick requests that close their dialogs at once: whichever wins, the folder shared now is
    // the one the next start reads back.
    for (int round = 0; round < 20; ++round) {
        LanfileState state;
        std::vector<std::thread> choosers;
        // Four threads with 25 writes each give 100 overlapping calls a round. Each value names
        // its thread and step, so a mismatch shows which two writes crossed.
        for (int t = 0; t < 4; ++t) {
            choosers.emplace_back([&state, t] {
                for (int i = 0; i < 25; ++i)
                    state.setRoot("/share-" + std::to_string(t) + "-" + std::to_string(i));
            });
        }
        // Joining first means that no write is still under way when the file and the memory value
        // are compared.
        for (std::thread& chooser : choosers)
            chooser.join();
        ASSERT_EQ(test::readFile(rootFile()), state.getRoot()) << "round " << round;
    }
}

TEST_F(StateTest, WithoutHomeTheDataDirectoryIsUnderTheWorkingDirectory)
{
    const fs::path before = fs::current_path();
    const fs::path share = dir_.mkdir("share");
    // getenv returns null for an unset variable and "" for an empty one; both have to lead to the
    // working directory.
    for (const bool unset : {true, false}) {
        if (unset)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", "", 1);
        // Each pass gets its own folder, so the second cannot succeed by reading the file the
        // first one wrote.
        const fs::path cwd = dir_.mkdir(unset ? "cwd-unset" : "cwd-empty");
        fs::current_path(cwd);
        LanfileState state;
        state.setRoot(share.string());
        EXPECT_EQ(test::readFile(cwd / ".harlume/lanfile-root.txt"), share.string());
        EXPECT_EQ(newLanfileState()->getRoot(), share.string()); // read back from the same place
        // The working directory belongs to the whole process, so it is put back before the next
        // pass and before later tests run.
        fs::current_path(before);
    }
}

TEST_F(StateTest, RelayDirectoryIsOnePrivateFolderAndRetriedAfterFailure)
{
    const fs::path tmp = dir_.path() / "tmp";
    // Without write permission the folder can be entered but nothing can be made in it, so
    // creating the relay folder fails with permission_denied.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_exec);
    LanfileState state;
    if (::geteuid() != 0) { // root writes anywhere
        const Result<std::string> refused = state.relayDirectory();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), std::errc::permission_denied);
        EXPECT_TRUE(refused.error().context().starts_with("mkdir " + tmp.string() + "/lan-xfer-"))
            << refused.error().context();
    }
    fs::permissions(tmp, fs::perms::owner_all);
    // The same state object is asked again, so a remembered failure would show up here.
    const Result<std::string> made = state.relayDirectory();
    ASSERT_TRUE(made.ok()) << made.error().describe();
    const std::string first = *made;
    ASSERT_FALSE(first.empty());
    // A second call hands back the folder already made instead of making another.
    EXPECT_EQ(state.relayDirectory().value(), first);
    EXPECT_EQ(fs::path(first).parent_path(), tmp);
    EXPECT_TRUE(fs::path(first).filename().string().starts_with("lan-xfer-"));
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Prune, BoundariesAreInclusiveOnTheMonotonicClock)
{
    test::TempDir dir;
    // The state reads this variable through the lambda, so assigning to it moves the clock. It
    // stays at zero while the entries are added and jumps to t0 just before pruning.
    Clock::time_point now{};
    LanfileState state("", [&] { return now; });
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(10);
    // Exactly one lifetime old is still kept; the next entry is a nanosecond older and goes. The
    // two transfers below are paired the same way.
    state.putClient("exact", {"A", t0 - deviceLifetime, "1.2.3.4"});
    state.putClient("older", {"B", t0 - deviceLifetime - std::chrono::nanoseconds(1), ""});
    const auto keep = dir.write("keep.bin", "k");
    const auto drop = dir.write("drop.bin", "d");
    state.addTransfer("xfer-1.bin", {"c1", "A", "k", 1, keep.string(), t0 - transferLifetime});
    state.addTransfer("xfer-2.bin",
        {"c1", "A", "d", 1, drop.string(), t0 - transferLifetime - std::chrono::nanoseconds(1)});
    now = t0;
    state.prune();
    // Both transfers are addressed to "c1", so the one absent from its inbox was pruned rather
    // than meant for someone else.
    const auto view = state.pollView("c1");
    ASSERT_EQ(view.devices.size(), 1u);
    EXPECT_EQ(view.devices[0].first, "exact");
    ASSERT_EQ(view.inbox.size(), 1u);
    EXPECT_EQ(view.inbox[0].first, "xfer-1.bin");
    EXPECT_TRUE(state.findTransfer("xfer-1.bin"));
    EXPECT_FALSE(state.findTransfer("xfer-2.bin"));
    EXPECT_TRUE(fs::exists(keep));
    // Pruning a transfer deletes its file on disk as well as its entry.
    EXPECT_FALSE(fs::exists(drop));
}

TEST(Prune, EntryCopyOutlivesRemoval)
{
    LanfileState state;
    state.addTransfer("t", {"to", "from", "name", 3, "/nowhere", Clock::now()});
    // Taken before the removal and read after it: the result must hold its own data, not point
    // into the table.
    const auto copy = state.findTransfer("t");
    state.removeTransfer("t");
    state.removeTransfer("t"); // removing twice is harmless
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "name");
}

} // namespace
} // namespace harlume::filetransfer
