// /lanfile/info: the shared folder, the bound port and the LAN addresses, looked up afresh on
// every request so that a change of network shows at the page's next load.
#include "filetransfer/handlers.hpp"
#include "filetransfer/lan_ips.hpp"
#include "http/reply_forms.hpp"
#include "util/json_writer.hpp"

namespace harlume::filetransfer {

void lanfileInfo(const Context& context, const http::Request&, http::Reply& reply)
{
    const std::string root = context.state.getRoot();
    const std::optional<std::vector<std::string>> ips = lanIPs();

    json::Writer w;
    w.beginObject();
    w.key("ips");
    if (ips) {
        w.beginArray();
        for (const std::string& ip : *ips)
            w.value(ip);
        w.endArray();
    } else {
        w.null();
    }
    w.key("port").value(context.boundPort);
    w.key("root").value(root);
    w.endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
