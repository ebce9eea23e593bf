/*
 * Does the path work of the shared folder, almost all of it on text alone: only the working
 * directory and the search for a free name ask the system. resolveWithin turns a client path into
 * an absolute one inside the root, and relToRoot goes the other way. For incoming files, safeName
 * reduces a browser's name to one element, and uniquePath then tries the names that numberedName
 * makes until one is free. Comparisons are made on cleaned paths, so that "a/../b" and "b" count
 * as the same.
 */
#include "filetransfer/paths.hpp"

#include "util/clean_path.hpp"
#include "util/utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace harlume::filetransfer {

namespace {

std::optional<std::string> workingDirectory()
{
    // Grow the buffer on ERANGE only; 1 MiB is far beyond any real path.
    for (std::size_t size = 512; size <= (std::size_t{1} << 20); size *= 2) {
        std::string buf(size, '\0');
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            // getcwd ends the path with a NUL; the rest of the buffer is cut off there.
            buf.resize(buf.find('\0'));
            // Linux may report an unreachable directory as "(unreachable)/...": not absolute.
            if (buf.empty() || buf.front() != '/')
                return std::nullopt;
            return buf;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
    return std::nullopt;
}

std::string absoluteWith(std::string_view cwd, std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return cleanPath(path);
    std::string joined(cwd);
    joined += '/';
    joined += path;
    return cleanPath(joined);
}

// The items are views into the split text, so that string must outlive them; relToRoot keeps both
// cleaned paths in named locals for this.
struct Elements {
    bool rooted = false;
    std::vector<std::string_view> items;
};

// Splits a cleaned path into its elements; "." and "/" have none.
Elements splitClean(std::string_view clean)
{
    Elements e;
    e.rooted = !clean.empty() && clean.front() == '/';
    if (clean == "." || clean == "/")
        return e;
    std::size_t i = e.rooted ? 1 : 0;
    // For "/srv/share", i goes 1, 5, 11: the last element ends at the text's size, 10, and the
    // step past it ends the loop.
    while (i <= clean.size()) {
        std::size_t end = clean.find('/', i);
        if (end == std::string_view::npos)
            end = clean.size();
        e.items.push_back(clean.substr(i, end - i));
        i = end + 1;
    }
    return e;
}

bool isNameReserved(char c)
{
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*': return true;
    default: return false;
    }
}

std::string joinClean(std::string_view dir, std::string_view name)
{
    // Without this case the added slash would turn an empty folder into the file system's root.
    if (dir.empty())
        return cleanPath(name);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return cleanPath(joined);
}

// A failed query is kept apart from "taken", so the search stops with the cause instead of trying
// further numbers.
enum class Probe { free, taken, failed };

Probe probe(const std::string& path)
{
    // A NUL would silently shorten the path the system sees.
    if (path.find('\0') != std::string::npos) {
        // The caller builds its error from errno, so this refusal must set it as a failed stat
        // would.
        errno = EINVAL;
        return Probe::failed;
    }
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0)
        return Probe::taken;
    // Only ENOENT says nothing is there. ENOTDIR means `dir` is not a folder, so no numbering
    // can help either.
    return errno == ENOENT ? Probe::free : Probe::failed;
}

} // namespace

std::optional<std::string> absolutePath(std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return cleanPath(path);
    const auto cwd = workingDirectory();
    if (!cwd)
        return std::nullopt;
    return absoluteWith(*cwd, path);
}

std::string resolveWithin(std::string_view root, std::string_view rel)
{
    if (root.empty())
        return "";

    // Backslashes count as separators, so that "..\x" is judged just like "../x" below.
    std::string stripped(rel);
    for (char& c : stripped) {
        if (c == '\\')
            c = '/';
    }
    // Outer slashes go, so "/docs/" means "docs" inside the share; a path of slashes alone means
    // the share itself.
    const std::size_t first = stripped.find_first_not_of('/');
    if (first == std::string::npos)
        stripped.clear();
    else
        stripped = stripped.substr(first, stripped.find_last_not_of('/') - first + 1);

    // Both absolute forms use one reading of the working directory, and only a relative
    // root needs it at all.
    std::optional<std::string> cwd;
    if (root.front() != '/') {
        cwd = workingDirectory();
        if (!cwd)
            return "";
    }
    std::string joined(root);
    joined += '/';
    joined += stripped;
    // Cleaning resolves ".." before the comparison: with the root "/srv/share", "a/../b" gives
    // "/srv/share/b", while "../x" gives "/srv/x" and is refused below.
    std::string candidate = absoluteWith(cwd.value_or(""), cleanPath(joined));
    const std::string absRoot = absoluteWith(cwd.value_or(""), root);

    if (candidate == absRoot)
        return candidate;
    const std::string_view cand(candidate);
    // Only the root "/" still ends in a slash once cleaned. The test below would look for a second
    // slash after it and refuse every path.
    if (absRoot.back() == '/')
        return cand.starts_with(absRoot) ? candidate : "";
    // The byte after the prefix must be a slash, or the sibling "/srv/share2" would pass as part
    // of "/srv/share".
    if (cand.size() > absRoot.size() && cand.starts_with(absRoot) && cand[absRoot.size()] == '/')
        return candidate;
    return "";
}

std::string relToRoot(std::string_view root, std::string_view target)
{
    const std::string base = cleanPath(root);
    const std::string targ = cleanPath(target);
    if (base == targ)
        return "";
    const Elements b = splitClean(base);
    const Elements t = splitClean(targ);
    if (b.rooted != t.rooted)
        return "";

    // Whole elements are compared, not characters, so "share" and "share2" have nothing in common.
    std::size_t common = 0;
    while (common < b.items.size() && common < t.items.size() && b.items[common] == t.items[common])
        ++common;
    // Going up out of a leading ".." would need the name of a folder the text does not hold.
    if (common < b.items.size() && b.items[common] == "..")
        return "";

    // One ".." for each element of the root that is not shared, then the rest of the target. From
    // "/srv/share", "/srv/share/a/b" gives "a/b" and "/srv/other" gives "../other".
    std::string out;
    for (std::size_t i = common; i < b.items.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += "..";
    }
    for (std::size_t i = common; i < t.items.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += t.items[i];
    }
    return out;
}

std::string safeName(std::string_view name)
{
    // Some names arrive as a whole path, with either kind of slash: "C:\pics\a.jpg" becomes
    // "a.jpg".
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos)
        name.remove_prefix(cut + 1);

    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '\0')
            continue;
        out += isNameReserved(c) ? '_' : c;
    }

    // Trimmed after the NULs are dropped, so white space next to one is still at the edge. For
    // example, " ..notes.txt. " loses its spaces here and its outer dots below, leaving
    // "notes.txt".
    std::string_view s = utf8::trimSpace(out);
    // Runs once after the White_Space trim, so a tab behind a leading dot stays.
    const std::size_t begin = s.find_first_not_of(". ");
    // Nothing but dots and spaces, or nothing at all: this is also where "." and ".." end.
    if (begin == std::string_view::npos)
        return "upload";
    s = s.substr(begin, s.find_last_not_of(". ") - begin + 1);
    return std::string(s);
}

std::string numberedName(std::string_view name, std::uint64_t n)
{
    if (n == 0)
        return std::string(name);
    std::string_view base = name;
    std::string_view ext;
    // Searching for the slash as well keeps a dot in a folder's name from starting the extension.
    // With n = 2, "photo.tar.gz" becomes "photo.tar (2).gz"; ".env" has an empty base and becomes
    // " (2).env".
    const std::size_t dot = name.find_last_of("./");
    if (dot != std::string_view::npos && name[dot] == '.') {
        base = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string out(base);
    out += " (";
    out += std::to_string(n);
    out += ')';
    out += ext;
    return out;
}

Result<std::string> uniquePath(const std::string& dir, std::string_view name, UniqueSearchLimits limits)
{
    using Clock = std::chrono::steady_clock;
    // A steady clock, so that setting the system's time neither cuts the search short nor prolongs
    // it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.maxMillis);
    const auto noFreeName = [&](std::errc why) {
        return Error(std::make_error_code(why), "free name for " + std::string(name) + " in " + dir);
    };

    // The plain name first, then "base (1).ext", "base (2).ext", ...
    for (std::uint64_t n = 0; n < limits.maxQueries; ++n) {
        // The plain name is tried whatever the time limit, even one of 0; only the numbered names
        // are subject to it.
        if (n > 0 && Clock::now() >= deadline)
            return noFreeName(std::errc::timed_out);
        const std::string candidate = numberedName(name, n);
        std::string path = joinClean(dir, candidate);
        switch (probe(path)) {
        case Probe::free: return path;
        case Probe::failed: return Error::fromErrno("stat " + path);
        case Probe::taken: break;
        }
    }
    // Each permitted name was taken: with maxQueries 3, these are the plain name, "(1)" and "(2)".
    return noFreeName(std::errc::file_exists);
}

} // namespace harlume::filetransfer
