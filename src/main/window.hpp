// The native window that shows the page in the system web view. Every call, creation included,
// must come from the main thread; server threads never touch it. The toolkit lives in a window
// module loaded at run time (window_loader.cpp), so serving alone maps no GUI library.
#pragma once

#include "util/result.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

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

// Why no window can be shown here; the failure's context says it in full, naming the file.
enum class WindowError {
    noDisplay = 1,
    notBuilt, // this build has no window module
    notInstalled,
    cannotLoad, // the file is no loadable shared object
    noEntryPoint,
    otherVersion, // the module speaks another interface version
    cannotOpen, // the module could not open a window
};
std::error_code make_error_code(WindowError e);

// A new top-level window with developer tools off, or why none can be shown here (no display, no
// window module, or one that cannot be loaded).
[[nodiscard]] Result<std::unique_ptr<WindowShell>> createWindowShell();

} // namespace harlume

template <> struct std::is_error_code_enum<harlume::WindowError> : std::true_type {
};
