// A program that only serves carries no window toolkit: not linked, not loaded, not mapped.
#include "support/checks.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

namespace harlume::test {
namespace {

using namespace std::chrono_literals;

// The shared objects mapped into process `pid`, by file name.
std::set<std::string> mappedLibraries(int pid)
{
    // A library is usually mapped as several segments, one line each; the set folds them into one
    // name.
    std::set<std::string> libraries;
    std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        // Searching for ".so" from the last slash tests the file name alone, not its folders: a
        // path ending in "/libgtk-3.so.0" yields "libgtk-3.so.0". Lines without a slash, such as
        // "[heap]", are skipped.
        const std::size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            libraries.insert(line.substr(slash + 1));
    }
    return libraries;
}

// Matches by case-sensitive prefix, so any version suffix is covered, and "libGL" also catches
// "libGLX.so.0".
bool isGuiLibrary(const std::string& name)
{
    constexpr std::array prefixes
        = {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libgst", "libsoup", "libX11", "libxcb",
            "libwayland", "libcairo", "libpango", "libatk", "libepoxy", "libEGL", "libGL"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return name.starts_with(p); });
}

TEST(Headless, MapsNoWindowToolkit)
{
    struct Case {
        const char* name;
        ServerProcess::Mode mode;
        std::map<std::string, std::string> env;
        const char* logged; // the line that shows this run has reached serving
    };
    // Each case withholds one condition for a window: the first has a display but runs headless,
    // the second asks for a window but has no display.
    const std::vector<Case> cases = {
        {"-headless with a display", ServerProcess::Mode::headless, {{"DISPLAY", ":0"}}, "[harlume] 本机"},
        {"window mode without a display", ServerProcess::Mode::window,
            {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}},
            "[harlume] no window (no display: neither DISPLAY nor WAYLAND_DISPLAY is set); serving "
            "headless\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server({}, c.env, c.mode);
        // Reading the maps before start-up is over could miss a library loaded later.
        ASSERT_TRUE(waitFor([&] { return server.stderrText().find(c.logged) != std::string::npos; }))
            << server.stderrText();
        EXPECT_EQ(request(server.port(), "GET", "/theme.css").status, 200);

        const std::set<std::string> libraries = mappedLibraries(server.pid());
        // An empty set would pass the loop below without checking anything, so finding the C
        // library shows that the maps were really read and parsed.
        EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(), [](const std::string& name) {
            return name.starts_with("libc.so");
        })) << "the maps were not read";
        for (const std::string& name : libraries)
            EXPECT_FALSE(isGuiLibrary(name)) << name << " is mapped";
    }
}

} // namespace
} // namespace harlume::test
