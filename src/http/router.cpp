/*
 * Takes a request through a fixed sequence: stamped headers, the guard, a redirect to the clean
 * path, then exact routes, prefixes and the catch-all, with a 404 when nothing is left. The first
 * step that answers ends the sequence. Registration fills the tables without locking, so it must
 * be over before connection threads call serve().
 */
#include "http/router.hpp"

#include "http/query.hpp"
#include "http/reply_forms.hpp"
#include "util/clean_path.hpp"

#include <algorithm>

namespace harlume::http {

namespace {

// A "%2F" inside a segment decodes to a slash that no registered path can contain, so such a
// path only ever reaches the catch-all.
bool hasEncodedSlash(std::string_view rawPath)
{
    for (std::size_t i = 0; i + 2 < rawPath.size(); ++i)
        if (rawPath[i] == '%' && rawPath[i + 1] == '2' && (rawPath[i + 2] == 'F' || rawPath[i + 2] == 'f'))
            return true;
    return false;
}

void redirect(const Request& request, Reply& reply, const std::string& cleaned)
{
    std::string location = escapePath(cleaned);
    if (!request.rawQuery.empty()) {
        location += '?';
        location += request.rawQuery;
    }
    reply.setHeader("Location", location);
    reply.setStatus(301);
    if (request.method == "GET" || request.method == "HEAD") {
        reply.setHeader("Content-Type", "text/html; charset=utf-8");
        reply.send("<a href=\"" + location + "\">Moved Permanently</a>.\n");
    } else {
        reply.send({});
    }
}

} // namespace

std::string cleanRequestPath(std::string_view path)
{
    if (path.empty())
        return "/";
    std::string rooted;
    if (path.front() != '/')
        rooted = "/";
    rooted += path;
    std::string cleaned = cleanPath(rooted);
    // Puts back the trailing slash that cleaning drops, so "/a//b/" becomes "/a/b/"; the root is
    // left out, or it would turn into "//".
    if (rooted.back() == '/' && cleaned != "/")
        cleaned += '/';
    return cleaned;
}

void Router::Route::serve(const Request& request, Reply& reply) const
{
    // Methods are compared exactly, so a route naming only "GET" answers HEAD with 405. A route
    // that matched by path settles the request: no later prefix or catch-all is tried.
    if (methods.empty() || std::ranges::find(methods, request.method) != methods.end()) {
        handler(request, reply);
        return;
    }
    std::string allow;
    for (const std::string& method : methods)
        allow += (allow.empty() ? "" : ", ") + method;
    reply.setHeader("Allow", allow);
    errorReply(reply, "method not allowed", 405);
}

void Router::handle(std::string path, Handler handler, std::vector<std::string> methods)
{
    Route route{std::move(handler), std::move(methods)};
    if (path == "/")
        fallback_ = std::move(route);
    else
        exact_.insert_or_assign(std::move(path), std::move(route));
}

void Router::handlePrefix(std::string prefix, Handler handler, std::vector<std::string> methods)
{
    // Prefixes are tried in the order they were added and the first match wins, so "/a/b/" must be
    // registered before "/a/" to be reached.
    prefixes_.emplace_back(std::move(prefix), Route{std::move(handler), std::move(methods)});
}

void Router::stampBelow(std::string path, std::string name, std::string value)
{
    stamps_.push_back({std::move(path), std::move(name), std::move(value)});
}

void Router::serve(const Request& request, Reply& reply) const
{
    for (const Stamp& stamp : stamps_) {
        const std::string_view path = request.path;
        // A stamp on "/a" covers "/a" and "/a/b" but not "/ab". The path to stamp must come
        // without a trailing slash: "/a/" would miss "/a/b". This runs before the guard so that
        // its refusals carry the headers too.
        if (path.starts_with(stamp.path)
            && (path.size() == stamp.path.size() || path[stamp.path.size()] == '/'))
            reply.setHeader(stamp.name, stamp.value);
    }
    if (guard_ && !guard_->admit(request, reply))
        return;
    const std::string cleaned = cleanRequestPath(request.path);
    // Past this check request.path equals the clean form, which is why the lookups below can use
    // it as the key.
    if (cleaned != request.path) {
        redirect(request, reply, cleaned);
        return;
    }
    if (!hasEncodedSlash(request.rawPath)) {
        if (const auto it = exact_.find(request.path); it != exact_.end()) {
            it->second.serve(request, reply);
            return;
        }
        for (const auto& [prefix, route] : prefixes_) {
            if (std::string_view(request.path).starts_with(prefix)) {
                route.serve(request, reply);
                return;
            }
        }
    }
    // An empty handler means that "/" was never registered.
    if (fallback_.handler) {
        fallback_.serve(request, reply);
        return;
    }
    errorReply(reply, "404 page not found", 404);
}

} // namespace harlume::http
