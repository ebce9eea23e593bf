// Files and folders created under a random name that no one else holds: the name is tried
// exclusively, and a name that is taken costs one more try with another. Any thread.
#pragma once

#include "util/unique_fd.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace harlume {

// Creates the new file `prefix` + random decimal digits + `suffix`, open for writing, with
// `mode`. Sets `path` to its name. On failure the descriptor is empty and `ec` says why; a run
// of taken names ends with `file_exists`.
UniqueFd createFileWithRandomName(
    std::string_view prefix, std::string_view suffix, unsigned mode, std::string& path, std::error_code& ec);

// Makes the new folder `prefix` + random decimal digits with `mode` and returns its name;
// "" with `ec` set on failure.
std::string makeFolderWithRandomName(std::string_view prefix, unsigned mode, std::error_code& ec);

} // namespace harlume
