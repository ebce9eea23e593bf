/*
 * Answers a request by opening the folder dialog on this computer and writes the outcome as one
 * JSON object; a chosen folder also becomes the shared root.
 */
#include "pickfile/pick.hpp"

#include "pickfile/folder_dialog.hpp"
#include "util/json_writer.hpp"
#include "util/reply.hpp"

namespace harlume::pickfile {

void lanfilePick(const filetransfer::Context& context, const http::Request&, http::Reply& reply)
{
    const PickedFolder picked = pickFolder("Choose a folder to share / receive files");
    json::Writer json;
    json.beginObject();
    if (!picked.error.empty()) {
        json.key("error").value(picked.error).key("ok").value(false);
    } else if (!picked.folder.empty()) {
        context.state.setRoot(picked.folder);
        json.key("ok").value(true).key("root").value(picked.folder);
    } else {
        // Nothing was chosen: the root stays as it was and is sent back with "ok" false.
        json.key("ok").value(false).key("root").value(context.state.getRoot());
    }
    json.endObject();
    writeJSON(reply, json);
}

} // namespace harlume::pickfile
