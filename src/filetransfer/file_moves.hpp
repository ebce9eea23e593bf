// Moving an uploaded temporary file into its place without ever replacing what another request
// put there meanwhile. Used by the upload handlers; any thread.
#pragma once

#include "util/result.hpp"

#include <string>

namespace harlume::filetransfer {

// The folder that files uploaded for the client path `target` go to: its confined path when that
// names a folder, else the top of the shared folder `root` (made absolute where possible).
std::string uploadFolder(const std::string& root, const std::string& target);

// Copies `src` to the new file `dst` (created exclusively, mode 0666 less the umask), then removes
// `src`. `file_exists` when `dst` is taken. On failure `src` stays and a partial `dst` is removed.
[[nodiscard]] Status copyFileThenRemove(const std::string& src, const std::string& dst);

// Moves `tmp` into `dir` under `name`, or under the first free numbered form of it. On failure
// `tmp` stays where it is; `file_exists` when no free name could be found.
[[nodiscard]] Status moveIntoPlace(const std::string& tmp, const std::string& dir, const std::string& name);

// The same, into the folder open as `dirfd`: every step is taken relative to it, so the file lands
// in that folder whatever happens to its path meanwhile, and the copy never follows a link.
[[nodiscard]] Status moveIntoFolder(const std::string& tmp, int dirfd, const std::string& name);

} // namespace harlume::filetransfer
