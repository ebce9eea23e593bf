// Moving an uploaded temporary file into its place without ever replacing what another request
// put there meanwhile. Used by the upload handler; any thread.
#pragma once

#include <string>

namespace harlume::filetransfer {

enum class CopyResult { done, destinationTaken, failed };

// Copies `src` to the new file `dst` (created exclusively, mode 0666 less the umask), then removes
// `src`. On failure `src` stays and a partial `dst` is removed.
CopyResult copyFileThenRemove(const std::string& src, const std::string& dst);

// Moves `tmp` into `dir` under `name`, or under the first free numbered form of it. False when no
// free name can be found or nothing could be moved; `tmp` then stays where it is.
bool moveIntoPlace(const std::string& tmp, const std::string& dir, const std::string& name);

} // namespace harlume::filetransfer
