// /lanfile/list: the folders and regular files of one folder of the share, as JSON.
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "http/reply_forms.hpp"
#include "util/files.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace harlume::filetransfer {

namespace {

// A folder of 100,000 files is read into a few growing buffers rather than hundreds of thousands of
// small strings: the names one after another, and entries that point into them.
struct LanfileEntry {
    std::size_t nameAt = 0;
    std::size_t nameLength = 0;
    std::int64_t size = 0;
};

struct Listing {
    std::string names;
    std::vector<LanfileEntry> dirs;
    std::vector<LanfileEntry> files;

    void add(std::vector<LanfileEntry>& to, std::string_view name, std::int64_t size = 0)
    {
        to.push_back({.nameAt = names.size(), .nameLength = name.size(), .size = size});
        names += name;
    }
    std::string_view name(const LanfileEntry& e) const { return {names.data() + e.nameAt, e.nameLength}; }
};

// Reads `folder`, leaving out dot-names, symbolic links and everything that is neither a folder
// nor a regular file. A read error is logged and ends the listing with what was read so far.
Listing readFolder(const std::string& folder)
{
    Listing out;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) {
        logOneLine("[harlume] list: " + Error::fromErrno("open " + folder).describe());
        return out;
    }
    for (;;) {
        errno = 0; // readdir tells its end from a failure only by errno
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0)
                logOneLine("[harlume] list: " + Error::fromErrno("read " + folder).describe());
            break;
        }
        const std::string_view name = e->d_name;
        if (name.starts_with('.'))
            continue;
        if (e->d_type == DT_DIR) {
            out.add(out.dirs, name);
            continue;
        }
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue; // links, sockets, pipes and devices are never listed
        // The entry's own information, not following a link; only type and size are needed.
        struct statx info { };
        if (::statx(::dirfd(dir.get()), e->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_SIZE, &info)
            != 0)
            continue; // vanished meanwhile
        if (S_ISDIR(info.stx_mode))
            out.add(out.dirs, name);
        else if (S_ISREG(info.stx_mode))
            out.add(out.files, name, static_cast<std::int64_t>(info.stx_size));
    }
    return out;
}

bool isOwnLowerCase(std::string_view name)
{
    return std::ranges::none_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; });
}

// Ascending by the lower-cased names, compared byte for byte. Most names are their own lower case
// and are compared where they are; only the others get a lowered copy.
void sortByName(std::vector<LanfileEntry>& entries, const Listing& listing)
{
    std::vector<std::string> lowered;
    lowered.reserve(entries.size()); // never grown past this, so the keys' views into it hold
    std::vector<std::pair<std::string_view, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view key = listing.name(entries[i]);
        if (!isOwnLowerCase(key))
            key = lowered.emplace_back(utf8::toLower(key));
        keys.emplace_back(key, i);
    }
    std::ranges::sort(keys, {}, &std::pair<std::string_view, std::size_t>::first);
    std::vector<LanfileEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys)
        sorted.push_back(entries[key.second]);
    entries = std::move(sorted);
}

// An entry's client path is `folderClientPath` joined with its name, or "" for all of them when
// there is none.
void writeEntries(json::Writer& w, const Listing& listing, const std::vector<LanfileEntry>& entries,
    bool isDir, const std::optional<std::string>& folderClientPath)
{
    if (entries.empty()) {
        w.null();
        return;
    }
    std::string path = folderClientPath && !folderClientPath->empty() ? *folderClientPath + "/" : "";
    const std::size_t prefix = path.size();
    w.beginArray();
    for (const LanfileEntry& e : entries) {
        const std::string_view name = listing.name(e);
        if (folderClientPath) {
            path.resize(prefix);
            path += name;
        }
        w.beginObject();
        w.key("name").value(name);
        w.key("path").value(path);
        w.key("dir").value(isDir);
        w.key("size").value(e.size);
        w.endObject();
    }
    w.endArray();
}

std::string parentOf(const std::string& folder)
{
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return folder.substr(0, slash);
}

} // namespace

void lanfileList(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string root = context.state.getRoot();
    if (root.empty()) {
        jsonErrorReply(reply, "no shared folder selected", 200);
        return;
    }
    const std::string cur = request.query("path").value_or("");
    const std::string folder = resolveWithin(root, cur);
    if (folder.empty()) {
        errorReply(reply, "forbidden", 403);
        return;
    }
    if (!isDirectory(folder)) {
        errorReply(reply, "directory not found", 404);
        return;
    }
    // Client paths are made against the share as stored. The listed folder is absolute, so a share
    // remembered as a relative path has no client path for any entry, nor for the parent ("").
    std::optional<std::string> folderClientPath;
    if (root.front() == '/')
        folderClientPath = relToRoot(root, folder);
    const std::string absRoot = absolutePath(root).value_or(root);
    Listing listing = readFolder(folder);
    sortByName(listing.dirs, listing);
    sortByName(listing.files, listing);

    json::Writer w;
    w.reserve((listing.dirs.size() + listing.files.size()) * 96 + 256);
    w.beginObject();
    w.key("atRoot").value(folder == absRoot);
    w.key("cur").value(cur);
    w.key("dirs");
    writeEntries(w, listing, listing.dirs, true, folderClientPath);
    w.key("files");
    writeEntries(w, listing, listing.files, false, folderClientPath);
    w.key("ok").value(true);
    w.key("parent").value(relToRoot(root, parentOf(folder)));
    w.endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
