#include "filetransfer/part_file.hpp"

#include "util/files.hpp"

namespace harlume::filetransfer {

Status writePart(http::MultipartReader& part, int fd, std::int64_t& written)
{
    for (;;) {
        std::error_code ec;
        const std::span<const char> piece = part.readView(ec);
        if (ec)
            return Error(ec, "read the request body");
        if (piece.empty())
            return {};
        if (Status wrote = writeAll(fd, {piece.data(), piece.size()}); !wrote)
            return wrote;
        written += static_cast<std::int64_t>(piece.size());
    }
}

} // namespace harlume::filetransfer
