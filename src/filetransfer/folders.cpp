// /lanfile/folders?path=<target>: the top folder of a tree about to be uploaded, and the tree's
// empty folders, made before any file is sent, so that a name already taken numbers the whole
// tree instead of merging it into the old folder.
//
//   POST /lanfile/folders?path=<client path of the target folder>
//   Content-Type: application/json (not checked)
//   {"name":"Album","empty":["Album/x","Album/y/z"]}       "empty" may be left out
//   -> 200 {"name":"Album (1)","ok":true}
//
// The target folder is resolved as an upload's is (a path that is refused or no folder means the
// top of the share). "name" is one segment and "empty" holds relative paths whose first segment is
// "name"; every segment passes the relativePath checks and is made a safe name. The top folder is
// created under the first free name of "name", "name (1)", "name (2)", ...; the empty folders go
// inside it, made and entered without following a link. The files then go to the resumable
// endpoint with `relativePath` under the returned name. Errors (text/plain): 400 "no shared folder
// selected", "invalid JSON", "name must be one segment", or a relativePath problem; 403 "symbolic
// link in the folder path: <segment>"; 405 for another method than POST (from the route table); 409 "not a
// folder: <segment>"; 413 "folder list too large" (the body is bounded); 500 "cannot write to target
// directory".
#include "filetransfer/file_moves.hpp"
#include "filetransfer/folder_tree.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/paths.hpp"
#include "http/body_source.hpp"
#include "http/reply_forms.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t bodyLimit = 1 << 20;
constexpr std::uint64_t numberLimit = 100'000; // tries for a free top name

struct FolderRequest {
    std::string name; // as sent
    std::vector<std::vector<std::string>> empty; // below the top, safe segments
    std::string problem;
};

FolderRequest parseRequest(std::string_view body)
{
    FolderRequest out;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    const boost::json::object* object = ec ? nullptr : value.if_object();
    const boost::json::value* nameValue = object ? object->if_contains("name") : nullptr;
    const boost::json::string* name = nameValue ? nameValue->if_string() : nullptr;
    if (name == nullptr) {
        out.problem = "invalid JSON";
        return out;
    }
    out.name.assign(name->data(), name->size());
    const SplitPath top = splitRelativePath(out.name);
    if (!top.problem.empty()) {
        out.problem = top.problem;
        return out;
    }
    if (top.segments.size() != 1) {
        out.problem = "name must be one segment";
        return out;
    }
    const boost::json::value* empty = object->if_contains("empty");
    if (empty == nullptr || empty->is_null())
        return out;
    if (!empty->is_array()) {
        out.problem = "invalid JSON";
        return out;
    }
    for (const boost::json::value& item : empty->get_array()) {
        const boost::json::string* text = item.if_string();
        if (text == nullptr) {
            out.problem = "invalid JSON";
            return out;
        }
        SplitPath path = splitRelativePath(std::string_view(text->data(), text->size()));
        if (!path.problem.empty()) {
            out.problem = path.problem;
            return out;
        }
        if (path.segments.front() != out.name) {
            out.problem = "empty folder outside the tree: " + std::string(text->data(), text->size());
            return out;
        }
        path.segments.erase(path.segments.begin());
        out.empty.push_back(safeSegments(path.segments));
    }
    return out;
}

// Makes the folder `name`, or the first free numbered form of it, in the open folder `dirfd`, and
// returns the name it made. The making is the test: a name that exists, whatever it is (a link
// included), is taken.
Result<std::string> makeTopFolder(int dirfd, const std::string& name)
{
    for (std::uint64_t n = 0; n < numberLimit; ++n) {
        std::string candidate = numberedName(name, n);
        if (::mkdirat(dirfd, candidate.c_str(), 0777) == 0)
            return candidate;
        if (errno != EEXIST)
            return Error::fromErrno("mkdir " + candidate);
    }
    return Error(std::make_error_code(std::errc::file_exists), "free name for " + name);
}

} // namespace

void lanfileFolders(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string root = context.state.getRoot();
    if (root.empty()) {
        errorReply(reply, "no shared folder selected", 400);
        return;
    }
    const http::SmallBody body = http::readSmallBody(*request.body, bodyLimit);
    switch (body.end) {
    case http::SmallBody::End::whole: break;
    case http::SmallBody::End::tooLarge: errorReply(reply, "folder list too large", 413); return;
    case http::SmallBody::End::brokeOff: errorReply(reply, "request body broke off", 400); return;
    }
    const FolderRequest wanted = parseRequest(body.text);
    if (!wanted.problem.empty()) {
        errorReply(reply, wanted.problem, 400);
        return;
    }
    const auto cannotWrite = [&](const std::string& why) {
        logOneLine("[harlume] folders: " + why);
        errorReply(reply, "cannot write to target directory", 500);
    };
    const std::string folder = uploadFolder(root, request.query("path").value_or(""));
    const UniqueFd target = openFolder(folder);
    if (!target) {
        cannotWrite(Error::fromErrno("open " + folder).describe());
        return;
    }
    const Result<std::string> made = makeTopFolder(target.get(), safeName(wanted.name));
    if (!made) {
        cannotWrite(made.error().describe());
        return;
    }
    const std::string& top = *made;
    const TreeOutcome opened = enterFolders(target.get(), std::span(&top, 1), Missing::stop);
    if (opened.step != TreeStep::entered) {
        cannotWrite("cannot enter " + describeStop(opened));
        return;
    }
    for (const std::vector<std::string>& path : wanted.empty) {
        const TreeOutcome entered = enterFolders(opened.folder.get(), path, Missing::create);
        if (entered.step == TreeStep::link) {
            errorReply(reply, "symbolic link in the folder path: " + entered.segment, 403);
            return;
        }
        if (entered.step == TreeStep::notFolder) {
            errorReply(reply, "not a folder: " + entered.segment, 409);
            return;
        }
        if (entered.step != TreeStep::entered) {
            cannotWrite("cannot make a folder in " + top + ": " + describeStop(entered));
            return;
        }
    }
    json::Writer w;
    w.beginObject().key("name").value(top).key("ok").value(true).endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
