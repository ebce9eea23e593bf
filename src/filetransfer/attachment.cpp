/*
 * Builds the headers that make a browser save a reply as a file. The name goes out twice in one
 * Content-Disposition value, first reduced to quoted ASCII, then percent-encoded in full, so each
 * form needs its own filter.
 */
#include "filetransfer/attachment.hpp"

#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace harlume::filetransfer {

std::string asciiFallback(std::string_view name)
{
    std::string out;
    while (!name.empty()) {
        const utf8::Decoded d = utf8::decode(name);
        // The quote and the backslash would end or escape the quoted string that serveAttachment
        // builds; "café.txt" comes out as "caf.txt".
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
    // RFC 8187's attr-char: what may stand unescaped in an extended parameter value.
    return percent::encode(name, "-._~$&+:=@");
}

bool serveAttachment(http::Reply& reply, std::string_view name, std::int64_t size)
{
    if (size < 0)
        return false;
    reply.setHeader("Content-Type", "application/octet-stream");
    std::string disposition = "attachment; filename=\"";
    disposition += asciiFallback(name);
    disposition += "\"; filename*=UTF-8''";
    disposition += encodeNameForHeader(name);
    reply.setHeader("Content-Disposition", disposition);
    reply.setHeader("Content-Length", std::to_string(size));
    return true;
}

} // namespace harlume::filetransfer
