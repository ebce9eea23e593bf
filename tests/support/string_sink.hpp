// A reply sink that keeps every byte written, for tests of replies without a socket.
#pragma once

#include "http/reply.hpp"

#include <string>

namespace harlume::test {

class StringSink final : public http::ReplySink {
public:
    bool write(std::string_view head, std::string_view body) override
    {
        bytes += head;
        bytes += body;
        return true;
    }
    std::int64_t writeFile(std::string_view head, int, std::int64_t, std::error_code&) override
    {
        bytes += head;
        return 0;
    }
    std::string bytes;
};

} // namespace harlume::test
