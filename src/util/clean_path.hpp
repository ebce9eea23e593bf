// Lexical cleaning of slash-separated paths, used by request routing and the shared-folder
// path rules. Works on the text alone and never consults the file system. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace harlume {

// The shortest path equivalent to `path` by purely lexical processing: runs of "/" become one,
// "." elements go, a ".." element goes with the element before it, ".." elements right after
// the root of an absolute path go, a trailing "/" goes (except for "/" itself), and an empty
// result becomes ".".
std::string cleanPath(std::string_view path);

} // namespace harlume
