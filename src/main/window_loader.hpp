// Finding and loading the window module: a shared object that exports the table of
// window_module.hpp, wrapped here as a WindowShell. Called by createWindowShell on the main
// thread, in window mode only; the tests load stand-in modules through it.
#pragma once

#include "main/window.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harlume {

// Loads the module at `path` and creates its window. Fails when the file cannot be loaded, has no
// entry point, is of another interface version, or cannot open a window. A loaded module stays
// loaded for the life of the process.
[[nodiscard]] Result<std::unique_ptr<WindowShell>> loadWindowShell(const std::string& path);

// Where the module called `moduleName` may lie for the program at `executable`, in the order to
// try: beside it (a build tree), then in the installation's library folder, lib/harlume.
std::vector<std::string> windowModulePaths(std::string_view executable, std::string_view moduleName);

} // namespace harlume
