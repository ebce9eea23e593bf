// /lanfile/pick: the computer's own folder dialog, opened from any browser, and its answer made
// the shared folder. Only the request's own thread waits for the dialog.
#include "filetransfer/handlers.hpp"
#include "http/reply_forms.hpp"
#include "pickfile/folder_dialog.hpp"
#include "util/json_writer.hpp"

namespace harlume::filetransfer {

void lanfilePick(const Context& context, const http::Request&, http::Reply& reply)
{
    const Result<std::string> picked = pickfile::pickFolder("Choose a folder to share / receive files");
    if (!picked) {
        jsonErrorReply(reply, picked.error().describe(), 200);
        return;
    }
    json::Writer json;
    json.beginObject();
    if (!picked->empty()) {
        context.state.setRoot(*picked);
        json.key("ok").value(true).key("root").value(*picked);
    } else {
        json.key("ok").value(false).key("root").value(context.state.getRoot());
    }
    json.endObject();
    writeJSON(reply, json);
}

} // namespace harlume::filetransfer
