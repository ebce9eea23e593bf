// The window shell of a build without a window toolkit: never a window.
#include "main/window.hpp"

namespace harlume {

std::unique_ptr<WindowShell> createWindowShell(std::string& whyNot)
{
    whyNot = "this build has no window support";
    return nullptr;
}

} // namespace harlume
