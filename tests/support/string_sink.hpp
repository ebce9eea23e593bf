// A reply sink that keeps every byte written, a streamed file's included, for tests of replies
// and handlers without a socket.
#pragma once

#include "http/reply.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace harlume::test {

class StringSink final : public http::ReplySink {
public:
    bool write(std::string_view head, std::string_view body) override
    {
        bytes += head;
        bytes += body;
        return true;
    }
    // Reads the file's bytes from `fd` as the socket's sink would send them: from its offset, at
    // most `length`, fewer when it ends early.
    std::int64_t writeFile(std::string_view head, int fd, std::int64_t length, std::error_code& ec) override
    {
        bytes += head;
        std::int64_t written = 0;
        char buf[64 * 1024];
        while (written < length) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - written, sizeof buf));
            const ssize_t n = ::read(fd, buf, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ec = std::error_code(errno, std::system_category());
                break;
            }
            if (n == 0)
                break;
            bytes.append(buf, static_cast<std::size_t>(n));
            written += n;
        }
        return written;
    }
    std::string bytes;
};

} // namespace harlume::test
