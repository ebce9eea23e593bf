#include "filetransfer/upload_plan.hpp"

#include "filetransfer/file_moves.hpp"
#include "filetransfer/relay_store.hpp"
#include "filetransfer/resumable_headers.hpp"
#include "util/utf8.hpp"

namespace harlume::filetransfer {

namespace {

constexpr std::size_t folderFieldLimit = 4096; // as the multipart upload's path field

// `relativePath` ("Album/2024/a.jpg") into the plan: its folders as the tree, its last segment as
// the file's name. The error text when the path is refused.
std::string_view planTree(UploadPlan& plan, std::string_view relativePath)
{
    SplitPath split = splitRelativePath(relativePath);
    if (!split.problem.empty())
        return split.problem;
    plan.fileName = std::move(split.segments.back());
    split.segments.pop_back();
    for (const std::string& segment : safeSegments(split.segments)) {
        if (!plan.tree.empty())
            plan.tree += '/';
        plan.tree += segment;
    }
    return {};
}

// The tree as it stands now. A target folder that cannot be opened is found out when the file
// lands, as for a file sent without a tree.
Result<void, http::Refusal> checkTreeNow(const UploadPlan& plan)
{
    const UniqueFd target = openFolder(uploadFolder(plan.root, plan.folder));
    if (!target)
        return {};
    const SplitPath tree = splitRelativePath(plan.tree);
    const TreeOutcome now = enterFolders(target.get(), tree.segments, Missing::stop);
    if (now.step == TreeStep::link || now.step == TreeStep::notFolder)
        return blockedTree(now.step, now.segment);
    return {};
}

} // namespace

http::Refusal blockedTree(TreeStep step, const std::string& segment)
{
    if (step == TreeStep::link)
        return {403, "symbolic link in the folder path: " + segment};
    return {409, "not a folder: " + segment};
}

Result<UploadPlan, http::Refusal> planUpload(const http::Request& request, const std::string& root)
{
    const auto length = parseByteCount(request.header("Upload-Length"));
    if (!length) {
        if (!request.header("Upload-Defer-Length").empty())
            return http::Refusal{400, "Upload-Defer-Length is not supported"};
        return http::Refusal{400, "invalid Upload-Length"};
    }
    const auto metadata = parseUploadMetadata(request.header("Upload-Metadata"));
    if (!metadata)
        return http::Refusal{400, "invalid Upload-Metadata"};
    const auto field = [&](std::string_view key) -> std::string {
        const auto it = metadata->find(key);
        return it == metadata->end() ? std::string() : it->second;
    };
    UploadPlan plan;
    plan.length = *length;
    plan.fileName = field("filename");
    if (metadata->contains("to")) {
        plan.kind = UploadKind::relay;
        plan.to = std::string(utf8::trimSpace(field("to")));
        plan.fromName = relaySenderName(field("from"));
        if (plan.to.empty())
            return http::Refusal{400, "missing target device"};
        return plan;
    }
    plan.kind = UploadKind::share;
    plan.root = root;
    if (plan.root.empty())
        return http::Refusal{400, "no shared folder selected"};
    const std::string folder = field("path");
    plan.folder = std::string(utf8::trimSpace(std::string_view(folder).substr(0, folderFieldLimit)));
    // A send to a device takes files, not trees: there the key is ignored. An empty path (what some
    // browsers give a file picked alone) places the file as if none were given.
    if (const std::string relativePath = field("relativePath"); !relativePath.empty()) {
        if (const std::string_view problem = planTree(plan, relativePath); !problem.empty())
            return http::Refusal{400, std::string(problem)};
        if (!plan.tree.empty()) {
            if (Result<void, http::Refusal> blocked = checkTreeNow(plan); !blocked)
                return blocked.error();
        }
    }
    return plan;
}

} // namespace harlume::filetransfer
