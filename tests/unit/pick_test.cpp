#include "pickfile/folder_dialog.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace harlume::pickfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compared in full with the error's description, so the three ways of having no usable dialog must
// give the same text.
const std::string unavailable
    = "system folder dialog unavailable: exec: \"zenity\": executable file not found in $PATH";

TEST(SanitizePrompt, CleansTextForTheScriptLiteral)
{
    // Quotes and backquotes vanish, while each line break character becomes its own blank, so
    // "a\r\nb" keeps two. Trimming has to come after that: "\n \"x\" \n" ends as "x" with no
    // blanks left around it.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  Pick \"this\"\nfolder \t", "Pick this folder"},
        {"it's `here`", "its here"},
        {"a\r\nb", "a  b"},
        {"\"'`", ""},
        {"\n \"x\" \n", "x"},
        {"\u00a0Ordner w\u00e4hlen\u3000", "Ordner w\u00e4hlen"}, // Unicode blanks trimmed, letters kept
        {"Choose a folder to share / receive files", "Choose a folder to share / receive files"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizePrompt(c.in), c.out) << c.in;
}

// A folder that comes first on PATH, where each test puts its own fake `zenity`.
class FakeDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* p = std::getenv("PATH"))
            savedPath_ = p;
        bin_ = dir_.mkdir("bin");
        // The fake folder comes first so that it wins over an installed zenity; the system folders
        // stay because the scripts call sleep and readlink.
        usePath(bin_.string() + ":/usr/bin:/bin");
    }
    void TearDown() override
    {
        if (savedPath_)
            ::setenv("PATH", savedPath_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    static void usePath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

    // Writes `folder`/zenity, a shell script running `body`.
    fs::path script(const std::string& body, const std::string& folder = "bin", mode_t mode = 0755) const
    {
        const fs::path file = dir_.write(folder + "/zenity", "#!/bin/sh\n" + body);
        ::chmod(file.c_str(), mode);
        return file;
    }
    std::string scratch(const std::string& name) const { return (dir_.path() / name).string(); }

    // No child of this process is left unreaped.
    static void expectNoZombies()
    {
        // With WNOHANG, waitpid returns 0 for a child still running and a process id for one just
        // reaped. Only -1 with ECHILD means no children remain, so a leftover running dialog fails
        // here too.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    test::TempDir dir_;
    fs::path bin_;

private:
    // Empty when PATH was unset, which TearDown restores by unsetting it rather than by setting an
    // empty value.
    std::optional<std::string> savedPath_;
};

TEST_F(FakeDialog, OutcomesOfAFinishedDialog)
{
    // The exit status outranks the output: a script that prints /tmp and then exits 1 or dies by a
    // signal still yields an empty choice.
    const struct {
        const char* name;
        const char* body;
        const char* folder;
    } cases[] = {
        {"choice", "printf '/home/u/Shared Stuff\\n'\n", "/home/u/Shared Stuff"},
        {"blanks and newlines trimmed, slash kept", "printf ' \\t /srv/a b/ \\n\\n'\n", "/srv/a b/"},
        {"cancel", "exit 1\n", ""},
        {"cancel after printing", "echo /tmp\nexit 1\n", ""},
        {"nothing printed", "exit 0\n", ""},
        {"only blanks printed", "printf '  \\n'\n", ""},
        {"dialog crashed", "echo /tmp\nkill -9 $$\n", ""},
    };
    for (const auto& c : cases) {
        script(c.body);
        const Result<std::string> picked = pickFolder("Choose", 10s);
        ASSERT_TRUE(picked.ok()) << c.name << ": " << picked.error().describe();
        EXPECT_EQ(*picked, c.folder) << c.name;
    }
    expectNoZombies();
}

TEST_F(FakeDialog, PromptReachesTheDialogAsItsTitle)
{
    const std::string argsFile = scratch("args");
    // Each argument lands on its own line, and the redirection truncates the file, so a case reads
    // only its own arguments.
    script("printf '%s\\n' \"$@\" > '" + argsFile + "'\n");
    const struct {
        const char* prompt;
        const char* title;
    } cases[] = {
        {"Choose a folder to share / receive files", "Choose a folder to share / receive files"},
        {" Pick \"my\"\nfolder; $(rm -rf x) ", "Pick my folder; $(rm -rf x)"},
        {"\"\"", "Choose a folder"},
        {"", "Choose a folder"},
    };
    for (const auto& c : cases) {
        (void)pickFolder(c.prompt, 10s);
        EXPECT_EQ(
            test::readFile(argsFile), std::string("--file-selection\n--directory\n--title=") + c.title + "\n")
            << c.prompt;
    }
}

TEST_F(FakeDialog, HangingDialogIsKilledAtTheLimitAndCountsAsCancel)
{
    const std::string pidFile = scratch("pid");
    // Because of exec, sleep takes over the shell's process id, so the recorded id is that of the
    // hanging process itself. The second script closes its output at once, so end of output alone
    // must not be taken for the end of the dialog.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"keeps its output open", "echo $$ > '" + pidFile + "'\necho /partial\nexec sleep 60\n"},
        {"closes its output", "echo $$ > '" + pidFile + "'\nexec sleep 60 >&-\n"},
    };
    for (const auto& c : cases) {
        // Keeps a case from reading the id left by the one before.
        fs::remove(pidFile);
        script(c.body);
        const auto start = Clock::now();
        const Result<std::string> picked = pickFolder("Choose", 300ms);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(picked.ok()) << c.name << ": " << picked.error().describe();
        EXPECT_EQ(*picked, "") << c.name;
        EXPECT_GE(took, 300ms) << c.name;
        EXPECT_LT(took, 5s) << c.name;
        // Killed and reaped: the process id no longer exists.
        const int pid = std::atoi(test::readFile(pidFile).c_str());
        ASSERT_GT(pid, 0) << c.name;
        // Signal 0 only tests for existence, and an unreaped zombie still exists, so ESRCH proves
        // the reaping as well as the kill.
        EXPECT_EQ(::kill(pid, 0), -1) << c.name;
        EXPECT_EQ(errno, ESRCH) << c.name;
    }
    expectNoZombies();
}

TEST_F(FakeDialog, AnswerCountsOnceTheDialogExitsEvenIfItsOutputStaysOpen)
{
    const std::string pidFile = scratch("helper");
    // The background sleep inherits the script's output and holds it open for 60 seconds after the
    // shell has exited, so waiting for end of output would run into the 20 second limit.
    script("sleep 60 &\necho $! > '" + pidFile + "'\necho /picked\n");
    const auto start = Clock::now();
    const Result<std::string> picked = pickFolder("Choose", 20s);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(picked.ok()) << picked.error().describe();
    EXPECT_EQ(*picked, "/picked");
    // An unreadable id becomes 0, and kill with 0 would signal the test's own process group.
    if (const int helper = std::atoi(test::readFile(pidFile).c_str()); helper > 0)
        ::kill(helper, SIGKILL);
    expectNoZombies();
}

TEST_F(FakeDialog, ChildSeesOnlyNullInputAndErrorAndNoOtherDescriptors)
{
    // A descriptor without close-on-exec, as a server socket might be.
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 0);
    // F_DUPFD picks the lowest free descriptor from 200 up and leaves close-on-exec off; the high
    // number stays clear of those the shell opens itself.
    const int stray = ::fcntl(open, F_DUPFD, 200);
    ::close(open);
    ASSERT_GE(stray, 200);
    // Inside $(...) the variable $$ still names the main shell, so readlink reports the script's
    // descriptors and not those of the substitution.
    script("echo noise >&2\n"
           "in=$(readlink /proc/$$/fd/0); err=$(readlink /proc/$$/fd/2)\n"
           "if [ -e /proc/$$/fd/"
        + std::to_string(stray)
        + " ]; then fd=inherited; else fd=closed; fi\n"
          "echo \"$in $err $fd\"\n");
    const Result<std::string> picked = pickFolder("Choose", 10s);
    ::close(stray);
    ASSERT_TRUE(picked.ok()) << picked.error().describe();
    EXPECT_EQ(*picked, "/dev/null /dev/null closed");
}

TEST_F(FakeDialog, NoUsableDialogOnPathIsAnError)
{
    const fs::path other = dir_.mkdir("other");
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"not on PATH", [&] { usePath(bin_.string()); }},
        {"not executable", [&] { script("echo /x\n", "bin", 0644); }},
        {"a folder of that name", [&] { fs::create_directory(bin_ / "zenity"); }},
    };
    for (const auto& c : cases) {
        // Clears whatever the previous case left, be it a file or a folder, and does nothing if
        // there is none.
        fs::remove_all(bin_ / "zenity");
        // Leaves out the system folders, so an installed zenity cannot be found.
        usePath(bin_.string() + ":" + other.string());
        c.arrange();
        const Result<std::string> picked = pickFolder("Choose", 10s);
        ASSERT_FALSE(picked.ok()) << c.name << " picked " << *picked;
        EXPECT_EQ(picked.error().describe(), unavailable) << c.name;
    }
}

TEST_F(FakeDialog, SearchGoesOnPastUnusableEntries)
{
    const fs::path later = dir_.mkdir("later");
    script("echo /first\n", "bin", 0644);
    script("echo /later\n", "later");
    usePath("/nonexistent:" + bin_.string() + ":" + later.string());
    EXPECT_EQ(pickFolder("Choose", 10s).value(), "/later");
}

} // namespace
} // namespace harlume::pickfile
