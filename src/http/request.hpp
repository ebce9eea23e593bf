// One HTTP request as a handler sees it: the parsed head, and the body to pull in pieces.
// Built by the connection loop for one handler call; every view points into memory that lives
// until the handler returns. Used on the connection's own thread only.
#pragma once

#include "http/body_source.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harlume::http {

struct Request {
    std::string_view method;
    std::string_view rawPath; // the target's path, still percent-encoded
    std::string_view rawQuery; // after the "?", without it
    std::string path; // rawPath percent-decoded
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string remoteAddr; // "host:port", an IPv6 host in brackets
    BodySource* body = nullptr;

    // The first value of the header `name` (letter case ignored); "" when absent.
    std::string_view header(std::string_view name) const;
    // The first decodable value of the query parameter `key`, or nothing.
    std::optional<std::string> query(std::string_view key) const;
};

} // namespace harlume::http
