/*
 * Makes a uniquely named folder for a test, fills it on request and removes it with its contents
 * at the end. The constructor sets path_, and write and mkdir resolve their arguments against it.
 * readFile and fileTree work on any path; fileTree uses readFile to turn a folder into a map that
 * tests can compare.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace harlume::test {

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; afterwards it
    // holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "harlume-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir()
{
    // The error_code overloads report failures here instead of throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    // Tests may take permissions away; give them back so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test a link could change the
        // permissions of a folder outside this one. The change comes before the increment that
        // enters the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    // The walk yields only what lies below path_, so the folder itself needs its own call.
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const
{
    // `relative` must not be absolute, since joining an absolute path would discard path_.
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

std::filesystem::path TempDir::mkdir(std::string_view relative) const
{
    const std::filesystem::path dir = path_ / relative;
    std::filesystem::create_directories(dir);
    return dir;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // These iterators read raw characters, whitespace included; a stream that failed to open
    // yields none.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> fileTree(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Opening `dir` may throw, but a failure further on ends the walk and keeps the entries found
    // so far.
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string relative = it->path().lexically_relative(dir).string();
        // A file "a/b.txt" holding "x" gives "a/" with "" and "a/b.txt" with "x". A link to a
        // folder is listed as a folder but not entered.
        if (it->is_directory(ec))
            out[relative + "/"] = "";
        else
            out[relative] = readFile(it->path());
    }
    return out;
}

} // namespace harlume::test
