// Window mode on a real X display: the program under a private Xvfb, its window found and measured
// with xdotool, photographed with ImageMagick's import, and closed as a window manager closes it.
#include "pickfile/child_process.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#ifdef HARLUME_TEST_X11
#include <X11/Xlib.h> // last: its macros (None, Status, Bool) would clash with the headers above
#endif

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int screenWidth = 1280, screenHeight = 1024;

// A private X server, stopped by its pid when the test ends. Its display number is the first free
// one, as Xvfb reports it through -displayfd once it accepts connections.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // dup2 leaves the copy open across exec; -displayfd writes into it.
            ::dup2(ready[1], 3);
            if (ready[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string size = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", size.c_str(), "-nolisten", "tcp",
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string number;
        const auto deadline = Clock::now() + 20s;
        while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[32];
            const ssize_t n = ::read(ready[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (const std::size_t end = number.find('\n'); end != std::string::npos)
            name_.assign(":").append(number, 0, end);
    }

    ~VirtualDisplay()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 10s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or "" when the server did not come up.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// An 8-bit RGB picture read from a binary PPM (P6) file.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    bool empty() const { return rgb.empty(); }
    std::uint32_t at(int x, int y) const
    {
        const std::size_t i
            = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x))
            * 3;
        return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
    }
};

Picture readPpm(const fs::path& file)
{
    const std::string data = readFile(file);
    std::istringstream in(data);
    std::string magic;
    int maxValue = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> maxValue;
    if (!in || magic != "P6" || maxValue != 255 || picture.width <= 0 || picture.height <= 0)
        return {};
    const std::size_t start = static_cast<std::size_t>(in.tellg()) + 1; // one blank after the header
    const std::size_t size
        = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3;
    if (data.size() < start + size)
        return {};
    picture.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
        data.begin() + static_cast<std::ptrdiff_t>(start + size));
    return picture;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// How many pixels inside `area` have exactly `colour` (0xRRGGBB), and how many distinct colours
// the area holds.
struct ColourCount {
    long matching = 0;
    std::size_t distinct = 0;
};

ColourCount countColour(const Picture& picture, const Rect& area, std::uint32_t colour)
{
    ColourCount count;
    std::vector<bool> seen(1u << 24);
    for (int y = std::max(0, area.y); y < std::min(picture.height, area.y + area.height); ++y) {
        for (int x = std::max(0, area.x); x < std::min(picture.width, area.x + area.width); ++x) {
            const std::uint32_t pixel = picture.at(x, y);
            count.matching += pixel == colour;
            if (!seen[pixel]) {
                seen[pixel] = true;
                ++count.distinct;
            }
        }
    }
    return count;
}

// `xdotool getwindowgeometry --shell` output: X=, Y=, WIDTH=, HEIGHT= lines.
Rect parseGeometry(const std::string& shell)
{
    Rect rect;
    std::istringstream in(shell);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            rect.x = value;
        else if (key == "Y")
            rect.y = value;
        else if (key == "WIDTH")
            rect.width = value;
        else if (key == "HEIGHT")
            rect.height = value;
    }
    return rect;
}

// Where a person can find the picture after the run (the test's scratch folder is removed).
fs::path screenshotFolder()
{
    if (const char* dir = std::getenv("HARLUME_SHOT_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    return fs::temp_directory_path() / "harlume-shots";
}

#ifdef HARLUME_TEST_X11
// What a window manager sends when the user clicks the close button: WM_PROTOCOLS with
// WM_DELETE_WINDOW. (`xdotool windowclose` instead destroys the X window under the toolkit.)
bool askWindowToClose(const std::string& display, unsigned long window)
{
    ::Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}
#endif

// The program and its window need a private display; their scratch folders come from the fixture.
class Window : public ::testing::Test {
protected:
    std::map<std::string, std::string> env(const std::string& display) const
    {
        return {{"DISPLAY", display}, {"WAYLAND_DISPLAY", "\x01unset"},
            {"XDG_RUNTIME_DIR", runtime_.string()}, {"HOME", dir_.mkdir("home").string()},
            {"TMPDIR", dir_.mkdir("tmp").string()}};
    }

    TempDir dir_;
    fs::path runtime_ = [this] {
        const fs::path p = dir_.mkdir("runtime");
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        return p;
    }();
};

TEST_F(Window, OpensShowsThePageAndClosesWithStatusZero)
{
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
        if (!pickfile::findOnPath(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
#ifndef HARLUME_TEST_X11
    GTEST_SKIP() << "the tests were built without Xlib, which closes the window";
#else
    VirtualDisplay display;
    ASSERT_NE(display.name(), "") << "Xvfb did not start";
    const std::map<std::string, std::string> toolEnv = {{"DISPLAY", display.name()}};

    ServerProcess server({}, env(display.name()), ServerProcess::Mode::window);

    // The one visible window of that title (GTK also names a hidden leader window after it), or
    // the line that says there is none.
    std::string id;
    bool noWindow = false;
    for (const auto deadline = Clock::now() + 45s; id.empty() && !noWindow && Clock::now() < deadline;) {
        noWindow = server.stderrText().find("[harlume] no window (") != std::string::npos;
        const Finished found
            = runTool({"xdotool", "search", "--onlyvisible", "--name", "^Harlume$"}, toolEnv);
        if (found.status == 0 && !found.out.empty())
            id = found.out;
        else
            std::this_thread::sleep_for(200ms);
    }
    const std::string start = server.stderrText();
    if (start.find("no window (this build has no window support)") != std::string::npos)
        GTEST_SKIP() << "the program was built without a window shell";
    ASSERT_EQ(start.find("no window"), std::string::npos) << start;
    ASSERT_FALSE(id.empty()) << "no window titled Harlume; stderr: " << server.stderrText();
    ASSERT_EQ(id.find('\n'), id.size() - 1) << "more than one window: " << id;
    id.pop_back();

    EXPECT_EQ(runTool({"xdotool", "getwindowpid", id}, toolEnv).out, std::to_string(server.pid()) + "\n");
    const Rect window = parseGeometry(runTool({"xdotool", "getwindowgeometry", "--shell", id}, toolEnv).out);
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 820);
    // Centred on the screen (no window manager here to place it).
    EXPECT_EQ(window.x, (screenWidth - 1100) / 2);
    EXPECT_EQ(window.y, (screenHeight - 820) / 2);

    // The page has loaded once the window shows the palette's background (light by default, from
    // /theme.css) and the accent of the page's main button, which only the running script reveals.
    constexpr std::uint32_t pageBackground = 0xf5f6f8, accent = 0x0f7b6c;
    const fs::path raw = dir_.path() / "screen.ppm";
    ColourCount background, button;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        runTool({"import", "-window", "root", "-depth", "8", "ppm:" + raw.string()}, toolEnv);
        const Picture screen = readPpm(raw);
        if (!screen.empty()) {
            background = countColour(screen, window, pageBackground);
            button = countColour(screen, window, accent);
            if (background.matching > window.width * window.height / 2 && button.matching > 1000)
                break;
        }
        server.stderrText();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(background.matching, window.width * window.height / 2) << "page background #f5f6f8 missing";
    EXPECT_GT(button.matching, 1000) << "the page's accent #0f7b6c missing";
    EXPECT_GT(background.distinct, 20u) << "the window is nearly one flat colour";

    const fs::path shot = screenshotFolder() / "window.png";
    std::error_code ec;
    fs::create_directories(shot.parent_path(), ec);
    const Finished saved = runTool({"import", "-window", "root", shot.string()}, toolEnv);
    if (saved.status == 0)
        std::cout << "[ screenshot ] " << shot.string() << std::endl;

    ASSERT_TRUE(askWindowToClose(display.name(), std::stoul(id)));
    const std::optional<int> status = server.waitExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
    EXPECT_EQ(*status, 0) << server.stderrText();
#endif
}

TEST_F(Window, DisplayThatCannotBeOpenedServesHeadless)
{
    ServerProcess server({}, env(":99999"), ServerProcess::Mode::window);
    std::string err;
    for (const auto deadline = Clock::now() + 20s;
         err.find("serving headless") == std::string::npos && Clock::now() < deadline;)
        err = server.stderrText(100ms);
    const std::size_t line = err.find("[harlume] no window (");
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_EQ(err.find("[harlume] no window (", line + 1), std::string::npos) << "logged twice: " << err;
    EXPECT_NE(err.find("serving headless\n", line), std::string::npos) << err;
    EXPECT_EQ(request(server.port(), "GET", "/theme.css").status, 200);
    EXPECT_FALSE(server.waitExit(0ms).has_value()) << "the program ended: " << err;
}

} // namespace
} // namespace harlume::test
