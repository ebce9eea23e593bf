// The three files built into the program: the page, its palette stylesheet and the script
// library. Read-only for the whole run and shared by all threads without a lock. The definitions
// are generated at build time by scripts/embed.cmake from the page joined from the parts in web/,
// web/theme.css and the pinned script library in node_modules (see src/main/CMakeLists.txt).
#pragma once

#include <string_view>

namespace harlume::embedded {

std::string_view page();
std::string_view stylesheet();
std::string_view scriptLibrary();

} // namespace harlume::embedded
