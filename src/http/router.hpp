// Maps request paths to handlers: exact, case-sensitive paths, prefixes and the catch-all "/", each
// for every method or for the methods it names. Filled once at start-up, then only read, by every
// connection thread at once.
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
    // With `methods`, any other method is answered 405 with them in an Allow header, in that order.
    void handle(std::string path, Handler handler, std::vector<std::string> methods = {});
    // Registers `handler` for every path that begins with `prefix` (which ends in "/"); the
    // handler reads the rest from the path. Exact paths come first.
    void handlePrefix(std::string prefix, Handler handler, std::vector<std::string> methods = {});

    // Puts the header `name: value` on every reply to `path` and to every path below it, those
    // that the guard refuses included.
    void stampBelow(std::string path, std::string name, std::string value);

    // Refuses, before any route, the requests that `guard` finds foreign (403).
    void setGuard(RequestGuard guard) { guard_ = std::move(guard); }

    // Answers a path that is not in clean form with a 301 to the clean one (query kept),
    // otherwise runs the matching handler if the route takes the request's method.
    void serve(const Request& request, Reply& reply) const;

private:
    struct Route {
        Handler handler;
        std::vector<std::string> methods; // empty: every method
        void serve(const Request& request, Reply& reply) const;
    };
    std::unordered_map<std::string, Route> exact_;
    std::vector<std::pair<std::string, Route>> prefixes_;
    struct Stamp {
        std::string path, name, value;
    };
    std::vector<Stamp> stamps_;
    Route fallback_;
    std::optional<RequestGuard> guard_;
};

// The clean form of a request path: lexically cleaned, rooted, and keeping a trailing "/".
std::string cleanRequestPath(std::string_view path);

} // namespace harlume::http
