// The native window that shows the page in the system web view. Every call, creation included,
// must come from the main thread; server threads never touch it. The toolkit lives in a window
// module loaded at run time (window_loader.cpp), so serving alone maps no GUI library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace harlume {

class WindowShell {
public:
    virtual ~WindowShell() = default; // destroys the window
    virtual void setTitle(std::string_view title) = 0;
    // Sets the initial size; the user may still resize, and the window starts centred.
    virtual void setSize(int width, int height) = 0;
    virtual void navigate(std::string_view url) = 0;
    // Runs the event loop; returns once the user has closed the window.
    virtual void run() = 0;
};

// A new top-level window with developer tools off, or nullptr when no window can be shown here
// (no display, no window module, or one that cannot be loaded); `whyNot` then says why.
std::unique_ptr<WindowShell> createWindowShell(std::string& whyNot);

} // namespace harlume
