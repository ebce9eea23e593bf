// The program's data directory ".harlume" in the user's home directory (the current directory
// when HOME is unset), created on demand. Any thread.
#pragma once

#include <string>

namespace harlume {

// The data directory's path; creates it and missing parents (mode 0755), ignoring every error.
std::string dataDir();

// Makes `path` and its missing parents with `mode`; errors, "exists" included, are ignored.
void makeDirectories(const std::string& path, unsigned mode);

// Replaces the content of `path` with `content` through a temporary file and a rename, so that a
// reader or an overlapping writer never sees a partial file. A new file gets `newFileMode`; an
// existing one keeps its mode. False on failure, leaving the old content in place.
bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode);

} // namespace harlume
