// A fresh folder under the system's temporary directory, removed with everything in it when the
// fixture goes away. For tests only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace harlume::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, resolved: it compares equal to what the system reports (working directory, links).
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path of `relative` inside the folder, as text.
    std::string str(std::string_view relative) const { return (path_ / relative).string(); }
    // Writes `content` to the file `relative` (parents made as needed) and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;
    std::filesystem::path mkdir(std::string_view relative) const;

private:
    std::filesystem::path path_;
};

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Every entry below `dir` by its path relative to `dir`, hidden ones included: files with their
// content, folders as "name/" with "". Throws when `dir` cannot be opened.
std::map<std::string, std::string> fileTree(const std::filesystem::path& dir);

} // namespace harlume::test
