// Maps request paths to handlers: exact, case-sensitive paths plus the catch-all "/".
// Filled once at start-up, then only read, by every connection thread at once.
#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/request_guard.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace harlume::http {

using Handler = std::function<void(const Request&, Reply&)>;

class Router {
public:
    // Registers `handler` for `path`; the path "/" catches every path that nothing else matches.
    void handle(std::string path, Handler handler);
    // Registers `handler` for every path that begins with `prefix` (which ends in "/"); the
    // handler reads the rest from the path. Exact paths come first.
    void handlePrefix(std::string prefix, Handler handler);

    // Refuses, before any route, the requests that `guard` finds foreign (403).
    void setGuard(RequestGuard guard) { guard_ = std::move(guard); }

    // Answers a path that is not in clean form with a 301 to the clean one (query kept),
    // otherwise runs the matching handler. Every method reaches every route.
    void serve(const Request& request, Reply& reply) const;

private:
    std::unordered_map<std::string, Handler> exact_;
    std::vector<std::pair<std::string, Handler>> prefixes_;
    Handler fallback_;
    std::optional<RequestGuard> guard_;
};

// The clean form of a request path: lexically cleaned, rooted, and keeping a trailing "/".
std::string cleanRequestPath(std::string_view path);

} // namespace harlume::http
