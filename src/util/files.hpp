// The file-system helpers every folder shares: errno as a value, the write loop, files and folders
// under random names, a temporary file that removes itself, the data and temporary directories,
// atomic replacement, free space and the directory check. Any thread.
#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace harlume {

// The calling thread's errno as an error code of the system category, for the byte-stream
// interfaces, which report a bare code; everything else reports an `Error` with its context.
std::error_code lastError();

// Writes all of `data` to `fd`; the error of the first failing write, if any.
[[nodiscard]] Status writeAll(int fd, std::string_view data);

// Whether `path` names a directory (links followed).
bool isDirectory(const std::string& path);

// A new file under a name that no one else holds, open for writing, and removed again when its
// owner goes out of scope unless `keep()` was called.
class TempFile {
public:
    // Creates `prefix` + random decimal digits + `suffix` with `mode`: the name is tried
    // exclusively, and a taken name costs one more try with another. A run of taken names ends
    // with `file_exists`; every other failure keeps its own cause.
    [[nodiscard]] static Result<TempFile> create(
        std::string_view prefix, std::string_view suffix, unsigned mode);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Closes the descriptor; the file stays until the owner goes.
    [[nodiscard]] Status close();
    // Leaves the file where it is (it was renamed into place, or is wanted) and forgets it; its path.
    std::string keep() { return std::exchange(path_, {}); }

private:
    TempFile(UniqueFd fd, std::string path);
    UniqueFd fd_;
    std::string path_;
};

// Makes the new folder `prefix` + random decimal digits with `mode` and returns its name.
[[nodiscard]] Result<std::string> makeFolderWithRandomName(std::string_view prefix, unsigned mode);

// The program's data directory ".harlume" in the user's home directory (the current directory when
// HOME is unset); creates it and missing parents (mode 0755), ignoring every error.
std::string dataDir();

// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string tempDirectory();

// Makes `path` and its missing parents with `mode`; errors, "exists" included, are ignored.
void makeDirectories(const std::string& path, unsigned mode);

// Replaces the content of `path` with `content` through a temporary file and a rename, so that a
// reader or an overlapping writer never sees a partial file. A new file gets `newFileMode`; an
// existing one keeps its mode. On failure the old content stays in place.
[[nodiscard]] Status writeFileAtomically(
    const std::string& path, std::string_view content, unsigned newFileMode);

// The bytes available to an unprivileged writer on the file system that holds `dir`; nothing when
// the system cannot tell.
std::optional<std::int64_t> availableBytes(const std::string& dir);

} // namespace harlume
