// /lanfile/list: the folders and regular files of one folder of the share, as JSON.
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "http/reply_forms.hpp"
#include "util/files.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace harlume::filetransfer {

namespace {

struct LanfileEntry {
    std::string name;
    std::string path;
    bool isDir = false;
    std::int64_t size = 0;
};

struct Listing {
    std::vector<LanfileEntry> dirs;
    std::vector<LanfileEntry> files;
};

// Reads `folder`, leaving out dot-names, symbolic links and everything that is neither a folder
// nor a regular file. An entry's client path is `folderClientPath` joined with its name, or ""
// for all of them when there is none. A read error ends the listing with what was read so far.
Listing readFolder(const std::string& folder, const std::optional<std::string>& folderClientPath)
{
    Listing out;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return out;
    const std::string prefix = folderClientPath && !folderClientPath->empty() ? *folderClientPath + "/" : "";
    const auto clientPath = [&](std::string_view name) {
        return folderClientPath ? prefix + std::string(name) : std::string();
    };
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name.starts_with('.'))
            continue;
        if (e->d_type == DT_DIR) {
            out.dirs.push_back({.name = std::string(name), .path = clientPath(name), .isDir = true});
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
            out.dirs.push_back({.name = std::string(name), .path = clientPath(name), .isDir = true});
        else if (S_ISREG(info.stx_mode))
            out.files.push_back({.name = std::string(name),
                .path = clientPath(name),
                .size = static_cast<std::int64_t>(info.stx_size)});
    }
    return out;
}

// Ascending by the lower-cased names, compared byte for byte.
void sortByName(std::vector<LanfileEntry>& entries)
{
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(utf8::toLower(entries[i].name), i);
    std::ranges::sort(keys, {}, &std::pair<std::string, std::size_t>::first);
    std::vector<LanfileEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
}

void writeEntries(json::Writer& w, const std::vector<LanfileEntry>& entries)
{
    if (entries.empty()) {
        w.null();
        return;
    }
    w.beginArray();
    for (const LanfileEntry& e : entries) {
        w.beginObject();
        w.key("name").value(e.name);
        w.key("path").value(e.path);
        w.key("dir").value(e.isDir);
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
        json::Writer w;
        w.beginObject().key("error").value("no shared folder selected").key("ok").value(false).endObject();
        writeJSON(reply, w);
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
    Listing listing = readFolder(folder, folderClientPath);
    sortByName(listing.dirs);
    sortByName(listing.files);

    json::Writer w;
    w.reserve((listing.dirs.size() + listing.files.size()) * 96 + 256);
    w.beginObject();
    w.key("atRoot").value(folder == absRoot);
    w.key("cur").value(cur);
    w.key("dirs");
    writeEntries(w, listing.dirs);
    w.key("files");
    writeEntries(w, listing.files);
    w.key("ok").value(true);
    w.key("parent").value(relToRoot(root, parentOf(folder)));
    w.endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
