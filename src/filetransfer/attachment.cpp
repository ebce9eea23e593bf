#include "filetransfer/attachment.hpp"

#include "util/utf8.hpp"

namespace harlume::filetransfer {

std::string asciiFallback(std::string_view name)
{
    std::string out;
    while (!name.empty()) {
        const utf8::Decoded d = utf8::decode(name);
        if (d.rune <= 0x7F && d.rune != '"' && d.rune != '\\')
            out += static_cast<char>(d.rune);
        name.remove_prefix(d.size);
    }
    if (out.empty())
        return "download";
    return out;
}

std::string encodeNameForHeader(std::string_view name)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                           c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
                           c == '=' || c == '@';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

void serveAttachment(http::Reply& reply, std::string_view name, std::int64_t size)
{
    reply.setHeader("Content-Type", "application/octet-stream");
    std::string disposition = "attachment; filename=\"";
    disposition += asciiFallback(name);
    disposition += "\"; filename*=UTF-8''";
    disposition += encodeNameForHeader(name);
    reply.setHeader("Content-Disposition", disposition);
    reply.setHeader("Content-Length", std::to_string(size));
}

} // namespace harlume::filetransfer
