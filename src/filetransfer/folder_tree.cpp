/*
 * Checks a client's relative path as text, then opens its folders one at a time on disk. The text
 * checks touch no file; the walk holds a descriptor for the folder reached so far and resolves
 * just one segment against it, refusing links. A refusal comes back as a value, with a problem
 * text or a step, for the caller to turn into an answer.
 */
#include "filetransfer/folder_tree.hpp"

#include "filetransfer/paths.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace harlume::filetransfer {

namespace {

// Matches the start of the segment, so "C:" and "c:notes" both count as drives.
bool isDriveSegment(std::string_view segment)
{
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return segment.size() >= 2 && letter(segment[0]) && segment[1] == ':';
}

std::string_view segmentProblem(std::string_view segment)
{
    if (segment.empty())
        return "empty segment in relativePath";
    if (segment == "." || segment == "..")
        return "dot segment in relativePath";
    if (segment.size() > segmentLimit)
        return "segment over 255 bytes in relativePath";
    for (const char c : segment) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative
        // and pass for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            return "backslash in relativePath";
        if (byte < 0x20 || byte == 0x7F)
            return "control character in relativePath";
    }
    return {};
}

} // namespace

SplitPath splitRelativePath(std::string_view path)
{
    SplitPath out;
    if (path.size() > relativePathLimit) {
        out.problem = "relativePath over 4096 bytes";
        return out;
    }
    if (path.starts_with('/')) {
        out.problem = "absolute relativePath";
        return out;
    }
    std::size_t start = 0;
    // "a/b/" yields "a", "b" and then an empty segment, which is refused. An empty path fails the
    // same way in the first round, so front() below has a segment to read.
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment
            = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (const std::string_view problem = segmentProblem(segment); !problem.empty()) {
            out.problem = problem;
            out.segments.clear();
            return out;
        }
        out.segments.emplace_back(segment);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (isDriveSegment(out.segments.front())) {
        out.problem = "drive path in relativePath";
        out.segments.clear();
    }
    return out;
}

std::vector<std::string> safeSegments(std::span<const std::string> segments)
{
    std::vector<std::string> out;
    out.reserve(segments.size());
    for (const std::string& segment : segments)
        out.push_back(safeName(segment));
    return out;
}

TreeOutcome enterFolders(int dirfd, std::span<const std::string> folders, Missing missing)
{
    TreeOutcome out;
    int at = dirfd;
    UniqueFd current;
    for (const std::string& segment : folders) {
        out.segment = segment;
        // A name already there is no failure here: the open below decides whether it is a folder
        // that may be entered.
        if (missing == Missing::create && ::mkdirat(at, segment.c_str(), 0777) != 0 && errno != EEXIST) {
            out.step = TreeStep::failed;
            out.error = lastError();
            return out;
        }
        UniqueFd next(::openat(at, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Kept because the fstatat below may overwrite errno.
            const int cause = errno;
            // What is there decides the answer, whatever errno the refusal came with.
            struct stat info { };
            if (::fstatat(at, segment.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                out.step = errno == ENOENT && missing == Missing::stop ? TreeStep::missing : TreeStep::failed;
                out.error = std::error_code(errno, std::generic_category());
            } else if (S_ISLNK(info.st_mode)) {
                out.step = TreeStep::link;
            } else if (!S_ISDIR(info.st_mode)) {
                out.step = TreeStep::notFolder;
            } else {
                out.step = TreeStep::failed;
                out.error = std::error_code(cause, std::generic_category());
            }
            return out;
        }
        // Closes the parent only now that the child is open; the caller's `dirfd` is never owned
        // here and stays open.
        current = std::move(next);
        at = current.get();
    }
    out.segment.clear();
    // With no folders to enter, the result is a duplicate of `dirfd`, so the caller owns a
    // descriptor it can close without losing its own.
    out.folder = current ? std::move(current) : UniqueFd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!out.folder) {
        out.step = TreeStep::failed;
        out.error = lastError();
    }
    return out;
}

std::string describeStop(const TreeOutcome& outcome)
{
    switch (outcome.step) {
    case TreeStep::link: return outcome.segment + ": a symbolic link";
    case TreeStep::notFolder: return outcome.segment + ": not a folder";
    case TreeStep::entered:
    case TreeStep::missing:
    case TreeStep::failed: break;
    }
    return Error(outcome.error, outcome.segment).describe();
}

UniqueFd openFolder(const std::string& path)
{
    // c_str() ends at the first NUL, so a longer path would open the folder named by its front
    // part.
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return {};
    }
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace harlume::filetransfer
