// Path rules for the shared folder: confining client paths, mapping confined paths back to
// client paths, turning browser file names into safe names and picking free numbered names.
// Called by the listing, download, upload and relay handlers, on any request thread at once;
// nothing here keeps state.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harlume::filetransfer {

// `path` cleaned, joined first to the process's working directory when it is relative.
// nullopt when the working directory cannot be read.
std::optional<std::string> absolutePath(std::string_view path);

// The confined path of the client path `rel` inside the shared folder `root` (as stored), or
// "" when refused: no shared folder, a path outside it, or an unreadable working directory for
// a relative `root`. Decided on the text alone: symbolic links are not looked at, and NUL bytes
// in `rel` stay in the result, so a caller must refuse a path holding NUL before any system
// call that would cut it short there.
std::string resolveWithin(std::string_view root, std::string_view rel);

// The client path of `target` relative to `root`, computed lexically: "" for `root` itself and
// when no relative path exists (one absolute and the other not, or `root` keeps ".." elements
// that `target` does not share). A target outside `root` gives a path beginning with "..".
std::string relToRoot(std::string_view root, std::string_view target);

// A single file-name element made from a browser's file name: never empty, never "." or "..",
// without / \ NUL < > : " | ? *, and neither beginning nor ending with "." or " ".
std::string safeName(std::string_view name);

// `name` as the n-th candidate of a search for a free name: itself for 0, else "base (n).ext",
// the extension running from the last "." to the end.
std::string numberedName(std::string_view name, std::uint64_t n);

// Bounds on one search of `uniquePath`; the defaults suit the upload handler.
struct UniqueSearchLimits {
    std::uint64_t maxQueries = 1'000'000; // existence queries, the plain name included
    std::uint32_t maxMillis = 10'000; // wall-clock time for the whole search
};

// The path in `dir` for `name`, or for `name` numbered as "base (n).ext", at which nothing
// exists, following symbolic links (a dangling link is free). Fails with the query's own cause
// when one fails for any reason but absence (too long a name, a folder that cannot be searched,
// a loop of links, `dir` not a folder); with `file_exists` when the queries run out and with
// `timed_out` when the time does. A snapshot: the path may be taken by the time the caller uses it.
[[nodiscard]] Result<std::string> uniquePath(
    const std::string& dir, std::string_view name, UniqueSearchLimits limits = {});

} // namespace harlume::filetransfer
