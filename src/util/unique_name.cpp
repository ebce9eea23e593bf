/*
 * Creates a file or folder by letting the kernel decide whether a random name is free. Both public
 * functions hand their system call to one retry loop as a callback. The loop reads errno straight
 * after a failed callback, so a callback must leave errno as its system call set it.
 */
#include "util/unique_name.hpp"

#include "util/system_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

namespace harlume {

namespace {

constexpr int maxTries = 10000;

// Calls `create` with fresh random names until it succeeds (true) or fails for a reason other
// than a taken name.
template <class Create>
std::error_code tryRandomNames(
    std::string_view prefix, std::string_view suffix, std::string& path, Create create)
{
    // One generator per thread, so no lock is needed.
    thread_local std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < maxTries; ++attempt) {
        path.assign(prefix);
        path += std::to_string(random());
        path += suffix;
        if (create(path))
            return {};
        if (errno != EEXIST)
            return lastError();
    }
    return std::make_error_code(std::errc::file_exists);
}

} // namespace

UniqueFd createFileWithRandomName(
    std::string_view prefix, std::string_view suffix, unsigned mode, std::string& path, std::error_code& ec)
{
    UniqueFd fd;
    ec = tryRandomNames(prefix, suffix, path, [&](const std::string& name) {
        // O_EXCL makes open fail with EEXIST when the name exists. fd is still empty at each try,
        // so reset closes nothing and errno survives.
        fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
        return static_cast<bool>(fd);
    });
    return fd;
}

std::string makeFolderWithRandomName(std::string_view prefix, unsigned mode, std::error_code& ec)
{
    std::string path;
    ec = tryRandomNames(prefix, {}, path,
        [&](const std::string& name) { return ::mkdir(name.c_str(), static_cast<mode_t>(mode)) == 0; });
    // After a failure path still holds the last name tried, which is not ours to return.
    return ec ? std::string() : path;
}

} // namespace harlume
