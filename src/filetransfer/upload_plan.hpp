// What a request that creates a resumable upload asks for: its headers read into the plan that the
// upload keeps for its life, or the refusal that answers the request. Run by the uploads endpoint on
// the request's thread; it only looks at the target's folders, never changes them.
#pragma once

#include "filetransfer/folder_tree.hpp"
#include "http/refusal.hpp"
#include "http/request.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>

namespace harlume::filetransfer {

enum class UploadKind { share, relay };

// Fixed for the upload's life; kept on disk in its record for the share.
struct UploadPlan {
    UploadKind kind = UploadKind::share;
    std::int64_t length = 0;
    std::string fileName; // as the client named it, not yet made safe
    std::string root; // share: the shared folder when the upload was created
    std::string folder; // share: the client path of the target folder
    std::string tree; // share: the folders below it to put the file in, safe names joined by "/"
    std::string to; // relay: the recipient's device id
    std::string fromName; // relay: the sender's name, ready to list
};

// The plan of the creating `request` (Upload-Length, Upload-Metadata) into the shared folder `root`
// ("" when none is chosen) or to a device. A tree whose folders are blocked by a link or a file is
// refused now, before any byte is sent; folders still missing are made when the file lands.
Result<UploadPlan, http::Refusal> planUpload(const http::Request& request, const std::string& root);

// The refusal for a tree blocked at `segment`: a link on the way is forbidden (403), anything else
// that is no folder is a conflict the user can clear (409). `step` is link or notFolder.
http::Refusal blockedTree(TreeStep step, const std::string& segment);

} // namespace harlume::filetransfer
