// /lanfile/qr: the QR code of a short text as a PNG image, made anew for every request. With the
// key on, this computer's own page asks for its address chips with the key in the fragment, which
// it must never put in a request line itself.
#include "filetransfer/access.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/qr_png.hpp"
#include "http/reply_forms.hpp"

namespace harlume::filetransfer {

namespace {

constexpr std::size_t dataLimit = 512; // bytes; a version-40 symbol at level M holds far more

} // namespace

void lanfileQR(const Context& context, const http::Request& request, http::Reply& reply)
{
    std::string text = request.query("data").value_or("");
    if (text.empty() || text.size() > dataLimit) {
        errorReply(reply, "missing or overly long data", 400);
        return;
    }
    // "withKey" is looked at only with the key on, and only for a loopback peer holding the key.
    if (context.key != nullptr && request.query("withKey") == "1" && http::isLoopbackPeer(request.remoteAddr)
        && context.key->carriesKey(request))
        text += keyFragment(context.key->key());
    const std::optional<std::string> png = qrCodePng(text);
    if (!png) {
        errorReply(reply, "failed to generate QR code", 500);
        return;
    }
    reply.setHeader("Content-Type", "image/png");
    reply.setHeader("Cache-Control", "no-store");
    reply.send(*png);
}

} // namespace harlume::filetransfer
