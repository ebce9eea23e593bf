// Folder trees sent from outside: a relative path ("Album/2024/a.jpg") checked segment by segment,
// and its folders made and entered below an open folder without ever following a symbolic link,
// so that no tree reaches outside the folder it was sent to. Used by the resumable uploads and
// the folders endpoint, on any request thread.
#pragma once

#include "util/unique_fd.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace harlume::filetransfer {

inline constexpr std::size_t segmentLimit = 255; // bytes, as most file systems allow
inline constexpr std::size_t relativePathLimit = 4096; // bytes, the whole path

// The segments of a relative path as sent, or what is wrong with it: an empty segment (a leading,
// doubled or trailing "/"), "." or "..", a backslash, NUL or another control character, a drive
// ("C:"), a segment over `segmentLimit` or a path over `relativePathLimit` bytes.
struct SplitPath {
    std::vector<std::string> segments;
    std::string_view problem; // empty when the path is good
};
SplitPath splitRelativePath(std::string_view path);

// Each segment made a safe name, as a file name is.
std::vector<std::string> safeSegments(std::span<const std::string> segments);

// How entering a chain of folders ended.
enum class TreeStep {
    entered, // every folder is open
    missing, // a folder does not exist (only when asked not to create)
    link, // a segment names a symbolic link
    notFolder, // a segment names something that is not a folder
    failed, // the system refused (permissions, disk full, ...)
};

struct TreeOutcome {
    TreeStep step = TreeStep::entered;
    UniqueFd folder; // the last folder, when `entered`
    std::string segment; // the segment that stopped the walk
    std::error_code error; // for `failed`
};

enum class Missing { create, stop };

// Opens `folders` one below the other, starting in the open folder `dirfd`, each with O_NOFOLLOW;
// a missing one is made first (mode 0777 less the umask) or stops the walk, as `missing` says.
TreeOutcome enterFolders(int dirfd, std::span<const std::string> folders, Missing missing);

// Why a walk stopped short of `entered`, for a log line: the segment and its cause.
std::string describeStop(const TreeOutcome& outcome);

// Opens the folder `path` itself (links in it followed, as the upload's target is resolved).
// Empty on failure, with errno saying why.
UniqueFd openFolder(const std::string& path);

} // namespace harlume::filetransfer
