// /lanfile/qr: the QR code of a short text as a PNG image, made anew for every request.
#include "filetransfer/handlers.hpp"
#include "filetransfer/qr_png.hpp"
#include "http/reply_forms.hpp"

namespace harlume::filetransfer {

namespace {

constexpr std::size_t dataLimit = 512; // bytes; a version-40 symbol at level M holds far more

} // namespace

void lanfileQR(const Context&, const http::Request& request, http::Reply& reply)
{
    const std::string text = request.query("data").value_or("");
    if (text.empty() || text.size() > dataLimit) {
        errorReply(reply, "missing or overly long data", 400);
        return;
    }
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
