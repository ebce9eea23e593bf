// The program's data directory ".harlume" in the user's home directory (the current directory
// when HOME is unset), created on demand. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace harlume {

// The data directory's path; creates it and missing parents (mode 0755), ignoring every error.
std::string dataDir();

// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string tempDirectory();

// Makes `path` and its missing parents with `mode`; errors, "exists" included, are ignored.
void makeDirectories(const std::string& path, unsigned mode);

// Replaces the content of `path` with `content` through a temporary file and a rename, so that a
// reader or an overlapping writer never sees a partial file. A new file gets `newFileMode`; an
// existing one keeps its mode. On failure the old content stays in place.
std::error_code writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode);

} // namespace harlume
