/*
 * Runs requests through the real route table without a socket: a call is turned into a request
 * object, the router serves it into a string, and that string is parsed back into a response.
 * `restart` builds state, uploads, guard and router afresh and is the single place where they are
 * wired, so the constructor and `useKey` both go through it. The public ways to serve all end in
 * the private `serve`, which differs only by body source and peer address. TMPDIR is changed for
 * the whole process while a fixture lives.
 */
#include "support/handler_fixture.hpp"

#include "filetransfer/access.hpp"
#include "http/request_guard.hpp"
#include "main/routes.hpp"
#include "support/feed_source.hpp"
#include "support/string_sink.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"

#include <cstdlib>
#include <stdexcept>

namespace harlume::test {

HandlerFixture::HandlerFixture(Share share, std::string_view shareName)
    : share_(dir_.mkdir(shareName))
    , tmpdir_(dir_.mkdir("tmp"))
    , shared_(share)
{
    // Relayed files go to the system's temporary directory; this keeps them in the fixture's.
    if (const char* old = std::getenv("TMPDIR"))
        savedTmpdir_ = old;
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    // Comes last, as it needs the share folder made and TMPDIR already pointing into the fixture.
    restart();
}

HandlerFixture::~HandlerFixture()
{
    // The router goes first, because its routes were registered with the state, the uploads and a
    // plain pointer to the gate.
    router_.reset();
    gate_.reset();
    uploads_.reset();
    state_.reset();
    if (savedTmpdir_)
        ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// References taken earlier from state() or uploads() dangle after this, because both objects are
// replaced; fetch them again.
void HandlerFixture::restart()
{
    router_.reset();
    state_ = std::make_unique<filetransfer::LanfileState>(
        shared_ == Share::folder ? share_.string() : std::string(), clock_.steadyFn());
    uploads_ = std::make_unique<filetransfer::UploadTable>(clock_.wallFn());
    // As start-up wires them.
    router_ = std::make_unique<http::Router>();
    http::RequestGuard guard = http::RequestGuard::forThisComputer();
    // Without a key there is no gate, and the guard is installed with no key requirement.
    gate_ = key_ ? filetransfer::newKeyGate(*key_, clock_.steadyFn()) : nullptr;
    if (gate_) {
        gate_->renameCookie(filetransfer::cookieNameFor(boundPort_));
        guard.requireKey(gate_);
    }
    router_->setGuard(std::move(guard));
    // Records are taken up before the routes exist, so no request can meet a table that is still
    // empty.
    uploads_->recover(state_->getRoot());
    registerRoutes(*router_, {*state_, *uploads_, boundPort_, gate_.get()});
}

void HandlerFixture::useKey(std::optional<http::AccessKey> key)
{
    key_ = std::move(key);
    // The key is only read while wiring, so setting it takes a full restart.
    restart();
}

Response HandlerFixture::serve(const Call& call) const
{
    FeedSource body(call.body, call.pieces);
    return serve(call, body);
}

Response HandlerFixture::serve(const Call& call, http::BodySource& body) const
{
    return serve(call, body, "127.0.0.1:50000");
}

Response HandlerFixture::serveFrom(std::string_view remote, const Call& call) const
{
    FeedSource body(call.body, call.pieces);
    return serve(call, body, remote);
}

Response HandlerFixture::serve(const Call& call, http::BodySource& body, std::string_view remote) const
{
    std::vector<std::string> lines;
    bool hasHost = false;
    // The colon is part of the comparison, so "Hostname: x", which starts with "Hostn", does not
    // count as a Host header.
    for (const std::string& h : call.headers)
        hasHost = hasHost || ascii::equalsIgnoringCase(std::string_view(h).substr(0, 5), "Host:");
    if (!hasHost)
        lines.emplace_back("Host: 127.0.0.1");
    lines.insert(lines.end(), call.headers.begin(), call.headers.end());
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
        lines.push_back("Content-Length: " + std::to_string(call.body.size()));

    http::Request request;
    request.method = call.method;
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            throw std::invalid_argument("header without a colon: " + line);
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        request.headers.emplace_back(std::string_view(line).substr(0, colon), value);
    }
    const std::string_view target = call.target;
    // The first "?" divides the target: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
    // Without one the path is the whole target and the query is empty.
    const std::size_t q = target.find('?');
    request.rawPath = target.substr(0, q);
    request.rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (!request.rawPath.starts_with('/'))
        throw std::invalid_argument("not an origin-form target: " + call.target);
    // The connection answers an undecodable path itself; a test means something else.
    std::optional<std::string> path = percent::decode(request.rawPath);
    if (!path)
        throw std::invalid_argument("undecodable path: " + call.target);
    request.path = std::move(*path);
    request.remoteAddr = remote;
    request.body = &body;

    StringSink sink;
    http::Reply reply(sink, call.method == "HEAD" ? http::Method::head : http::Method::other);
    router_->serve(request, reply);
    if (!reply.sent())
        reply.send({});

    const std::size_t end = sink.bytes.find("\r\n\r\n");
    // When no blank line is found, an empty head is parsed, which fails and throws below. That
    // keeps `end + 4` further down from wrapping around.
    std::optional<Response> response
        = parseResponseHead(std::string_view(sink.bytes).substr(0, end == std::string::npos ? 0 : end + 4));
    if (!response)
        throw std::runtime_error("no reply head in: " + sink.bytes.substr(0, 200));
    response->body = sink.bytes.substr(end + 4);
    return *std::move(response);
}

Response HandlerFixture::request(std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::string>& headers) const
{
    // The values fill the fields of `Call` in order; the last, empty one leaves the piece sizes to
    // the reader.
    return serve({std::string(method), std::string(target), std::string(body), headers, {}});
}

Response HandlerFixture::postForm(std::string_view target, const std::vector<FormPart>& parts) const
{
    return request("POST", target, multipartBody(parts), {"Content-Type: " + formType});
}

} // namespace harlume::test
