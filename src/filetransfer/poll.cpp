// /lanfile/poll: registers the polling device, expires stale entries, and answers with the online
// devices and the relayed files waiting for the caller.
#include "filetransfer/handlers.hpp"
#include "filetransfer/poll_request.hpp"
#include "http/reply_forms.hpp"
#include "util/host_port.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t deviceIdLimit = 64;
constexpr std::size_t deviceNameLimit = 40;

// Feeds the body to the decoder as it arrives. A read error is not reported: finish judges what
// came in, and yields empty fields when that is no complete value.
PollRequest readPollRequest(http::BodySource& body)
{
    PollBodyDecoder decoder;
    std::array<char, 16384> buffer{};
    for (std::size_t total = 0; total < pollBodyLimit;) {
        std::error_code ec;
        const std::size_t n = body.read(buffer, ec);
        if (ec || n == 0)
            break;
        total += n;
        // The decoder takes no more once its value is complete, has failed or has reached the
        // limit, so the rest of the body is not read here.
        if (!decoder.feed({buffer.data(), n}))
            break;
    }
    return decoder.finish();
}

// The host of the peer address "host:port" or "[v6]:port"; the whole text when it does not split.
std::string remoteHost(std::string_view address)
{
    const std::optional<Authority> parts = splitAuthority(address);
    return std::string(parts ? parts->host : address);
}

} // namespace

void lanfilePoll(const Context& context, const http::Request& request, http::Reply& reply)
{
    const PollRequest poll = readPollRequest(*request.body);
    // Trimmed before it is cut, so that leading blanks do not use up the limit.
    const std::string id(utf8::cutRunes(utf8::trimSpace(poll.id), deviceIdLimit));
    const std::string name(utf8::cutRunes(utf8::trimSpace(poll.name), deviceNameLimit));

    LanfileState& state = context.state;
    // A caller without an id is not registered but still gets an answer. The entry is stamped with
    // the current time before prune runs, so the caller's own entry is fresh when stale ones are
    // expired.
    if (!id.empty())
        state.putClient(id, {name.empty() ? "Device" : name, state.now(), remoteHost(request.remoteAddr)});
    state.prune();
    LanfileState::PollView view = state.pollView(id);
    // Ordered by name, the second of each pair, byte for byte; devices of the same name may come
    // in either order.
    std::ranges::sort(view.devices, {}, &std::pair<std::string, std::string>::second);

    json::Writer w;
    w.beginObject();
    w.key("clients").beginArray();
    for (const auto& [deviceId, deviceName] : view.devices)
        w.beginObject().key("id").value(deviceId).key("name").value(deviceName).endObject();
    w.endArray();
    w.key("inbox").beginArray();
    for (const auto& [tid, transfer] : view.inbox) {
        w.beginObject();
        w.key("tid").value(tid);
        w.key("from").value(transfer.fromName);
        w.key("name").value(transfer.name);
        w.key("size").value(transfer.size);
        w.endObject();
    }
    w.endArray();
    // The id as trimmed and cut above, which can differ from the one sent.
    w.key("you").value(id);
    w.endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
