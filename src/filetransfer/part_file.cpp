#include "filetransfer/part_file.hpp"

#include "util/unique_fd.hpp"

namespace harlume::filetransfer {

std::error_code writePart(http::MultipartReader& part, int fd, std::int64_t& written)
{
    for (;;) {
        std::error_code ec;
        const std::span<const char> piece = part.readView(ec);
        if (ec || piece.empty())
            return ec;
        if ((ec = writeAll(fd, {piece.data(), piece.size()})))
            return ec;
        written += static_cast<std::int64_t>(piece.size());
    }
}

} // namespace harlume::filetransfer
