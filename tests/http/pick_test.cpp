// The folder picker over HTTP: /lanfile/pick against the real program, with a fake `zenity` as the
// only thing on the program's PATH.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected whenever the script prints /some/dir/, with or without blanks around it: the blanks go,
// the trailing slash stays.
const std::string chosenReply = "{\"ok\":true,\"root\":\"/some/dir/\"}\n";

// The program's PATH holds only bin/, so no real dialog can ever open; the fakes set their own PATH.
class PickTest : public ::testing::Test {
protected:
    // Starts the program without -root, so each test begins with no folder chosen.
    PickTest()
        : bin_(dir_.mkdir("bin"))
        , server_({}, {{"PATH", bin_.string()}})
    {
    }

    int port() const { return server_.port(); }

    // Makes bin/zenity a shell script running `body`.
    void dialog(const std::string& body) const
    {
        const fs::path file = dir_.write("bin/zenity", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
        ::chmod(file.c_str(), 0755);
    }

    Response pick() const { return request(port(), "POST", "/lanfile/pick"); }

    // The folder as /lanfile/info and the root file report it.
    void expectRoot(const std::string& root, const std::string& what) const
    {
        const Response info = request(port(), "GET", "/lanfile/info");
        // The root is the last field of the reply, so comparing only the end leaves the fields
        // before it unchecked.
        const std::string tail = ",\"root\":\"" + root + "\"}\n";
        // A shorter body would make the subtraction below wrap around and substr throw.
        ASSERT_GE(info.body.size(), tail.size()) << what;
        EXPECT_EQ(info.body.substr(info.body.size() - tail.size()), tail) << what << ": " << info.body;
        EXPECT_EQ(readFile(fs::path(server_.home()) / ".harlume/lanfile-root.txt"), root) << what;
    }

    std::string scratch(const std::string& name) const { return (dir_.path() / name).string(); }

    // Order matters: bin_ is made inside dir_ and server_ is given bin_, and in reverse the
    // program ends before its folder is removed.
    TempDir dir_;
    fs::path bin_;
    ServerProcess server_;
};

void expectJson(const Response& r, const std::string& body, const std::string& what)
{
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    EXPECT_EQ(r.body, body) << what;
}

TEST_F(PickTest, ChosenFolderBecomesTheRootAsPrinted)
{
    const std::string args = scratch("args");
    // Writes the argument count, then one argument per line; a count of 3 shows that the title,
    // spaces included, came as a single argument.
    dialog("echo $# > '" + args + "'\nprintf '%s\\n' \"$@\" >> '" + args + "'\nprintf '  /some/dir/  \\n'\n");
    expectJson(pick(), chosenReply, "pick");
    EXPECT_EQ(readFile(args),
        "3\n--file-selection\n--directory\n--title=Choose a folder to share / receive files\n");
    expectRoot("/some/dir/", "after the choice");
}

TEST_F(PickTest, CancelKeepsWhateverRootThereIs)
{
    // Prints a path and still fails: the exit status decides, and the output must not become the
    // root.
    dialog("echo /not/this\nexit 1\n");
    expectJson(pick(), "{\"ok\":false,\"root\":\"\"}\n", "cancel with no folder");
    EXPECT_FALSE(fs::exists(fs::path(server_.home()) / ".harlume/lanfile-root.txt"));

    dialog("echo '  /some/dir/  '\n");
    expectJson(pick(), chosenReply, "choice");

    dialog("exit 1\n");
    expectJson(pick(), "{\"ok\":false,\"root\":\"/some/dir/\"}\n", "cancel with a folder");
    expectRoot("/some/dir/", "after the cancel");
}

TEST_F(PickTest, MissingDialogIsAnErrorAndKeepsTheRoot)
{
    const std::string unavailable = "{\"error\":\"system folder dialog unavailable: exec: \\\"zenity\\\": "
                                    "executable file not found in $PATH\",\"ok\":false}\n";
    expectJson(pick(), unavailable, "no folder set");
    expectRoot("", "nothing set");

    dialog("echo /some/dir/\n");
    expectJson(pick(), chosenReply, "choice");
    // The program keeps running, so this also shows that the dialog is looked up anew for each
    // pick.
    fs::remove(bin_ / "zenity");
    expectJson(pick(), unavailable, "folder set");
    expectRoot("/some/dir/", "after the error");
}

TEST_F(PickTest, OtherRequestsAreAnsweredWhileTheDialogIsOpen)
{
    const std::string started = scratch("started"), release = scratch("release");
    // Creates "started", then waits for "release" for at most 600 turns of 0.1 s, about a minute,
    // so a failed test leaves no script waiting forever.
    dialog(": > '" + started + "'\ni=0\nwhile [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.1; "
        + "i=$((i+1)); done\necho /late\n");

    // A raw connection, because pick() would block until the dialog closes.
    Connection picker(port());
    ASSERT_TRUE(picker.send("POST /lanfile/pick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(waitFor([&] { return fs::exists(started); })) << "the dialog never started";

    expectJson(
        request(port(), "GET", "/lanfile/poll"), "{\"clients\":[],\"inbox\":[],\"you\":\"\"}\n", "poll");
    // Still no folder, since the script prints /late only after its release.
    expectJson(request(port(), "GET", "/lanfile/list?path="),
        "{\"error\":\"no shared folder selected\",\"ok\":false}\n", "list");
    EXPECT_EQ(request(port(), "GET", "/theme.css").status, 200);
    // Running out of time here leaves the connection usable; the answer is read from it below.
    EXPECT_FALSE(picker.read(false, 200ms)) << "answered before the dialog closed";

    dir_.write("release", "");
    const std::optional<Response> answer = picker.read(false, 30s);
    ASSERT_TRUE(answer);
    // No slash is added: /late comes back just as printed.
    expectJson(*answer, "{\"ok\":true,\"root\":\"/late\"}\n", "pick");
}

} // namespace
} // namespace harlume::test
