// /lanfile/info: the shared folder, the bound port and the LAN addresses, looked up afresh on
// every request so that a change of network shows at the page's next load. With the key on, this
// computer's own screen also gets the key, to show it for typing.
#include "filetransfer/handlers.hpp"
#include "filetransfer/lan_ips.hpp"
#include "http/key_gate.hpp"
#include "http/reply_forms.hpp"
#include "util/json_writer.hpp"

namespace harlume::filetransfer {

void lanfileInfo(const Context& context, const http::Request& request, http::Reply& reply)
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
    // Only a loopback peer that holds the key already: the key never goes out over the network.
    if (context.key != nullptr && http::isLoopbackPeer(request.remoteAddr)
        && context.key->carriesKey(request))
        w.key("key").value(context.key->key().text());
    w.key("port").value(context.boundPort);
    w.key("root").value(root);
    w.endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
