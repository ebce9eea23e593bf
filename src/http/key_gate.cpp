/*
 * Stands before the routes and decides whether a request may pass. When admit returns true the
 * request goes on; when it returns false the reply has already been written. A client proves
 * itself by cookie or by bearer key, and gets the cookie by sending the key to the trade path.
 * Wrong keys are counted per peer host in tries_, which is shared between requests and guarded by
 * mu_; a host that reaches the limit is refused for a while.
 */
#include "http/key_gate.hpp"

#include "http/body_source.hpp"
#include "http/reply_forms.hpp"
#include "http/router.hpp"
#include "util/ascii.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace harlume::http {

namespace {

constexpr std::size_t tradeLimit = 1024; // bytes of body; no key is longer

// Drops the port, so that a host's guesses add up across its connections. Text that cannot be
// split is used whole.
std::string peerHost(std::string_view remoteAddr)
{
    const std::optional<Authority> parts = splitAuthority(remoteAddr);
    return std::string(parts ? parts->host : remoteAddr);
}

// The value after "Bearer " in an Authorization header; nothing for any other scheme.
std::optional<std::string_view> bearer(const Request& request)
{
    const std::string_view value = request.header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme with nothing after it counts as no key, so it leads to "key required" and is not
    // counted as a wrong try.
    if (value.size() <= scheme.size() || !ascii::equalsIgnoringCase(value.substr(0, scheme.size()), scheme))
        return std::nullopt;
    return value.substr(scheme.size());
}

} // namespace

KeyGate::KeyGate(AccessKey key, KeyRules rules, ClockFn clock)
    : key_(std::move(key))
    , rules_(std::move(rules))
    , clock_(std::move(clock))
{
}

std::string KeyGate::cookieHeader() const
{
    // The cookie carries the token, never the key. HttpOnly keeps page scripts from reading it,
    // and SameSite=Strict keeps browsers from sending it with requests that other sites start.
    return rules_.cookieName + "=" + key_.token()
        + "; Path=/; Max-Age=" + std::to_string(cookieLifetime.count()) + "; HttpOnly; SameSite=Strict";
}

bool KeyGate::isOpen(const std::string& path) const
{
    if (std::ranges::find(rules_.openPaths, path) != rules_.openPaths.end())
        return true;
    // A path that the router will redirect to an open one gets its redirect.
    const std::string cleaned = cleanRequestPath(path);
    return cleaned != path && std::ranges::find(rules_.openPaths, cleaned) != rules_.openPaths.end();
}

bool KeyGate::hasCookie(const Request& request) const
{
    // Goes through each Cookie header and each pair in it, so a stale cookie of the same name does
    // not hide a good one after it. From "a=1; b=2" the first pass takes "a=1" and leaves " b=2",
    // whose leading blank is then dropped.
    for (const auto& [name, value] : request.headers) {
        if (!ascii::equalsIgnoringCase(name, "Cookie"))
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == rules_.cookieName
                && key_.matchesToken(pair.substr(eq + 1)))
                return true;
        }
    }
    return false;
}

// Accepts the same two proofs as admit, but sends no reply, counts no wrong try and does not look
// at refusals.
bool KeyGate::carriesKey(const Request& request) const
{
    if (hasCookie(request))
        return true;
    const std::optional<std::string_view> typed = bearer(request);
    return typed && key_.matches(*typed);
}

bool KeyGate::refused(const std::string& peer) const
{
    const auto now = clock_();
    MutexLock lock(mu_);
    // Looks up with find, since operator[] would add an entry for every peer that asks.
    const auto it = tries_.find(peer);
    return it != tries_.end() && now < it->second.refusedUntil;
}

void KeyGate::countWrong(const std::string& peer) const
{
    const auto now = clock_();
    bool refuseNow = false;
    {
        MutexLock lock(mu_);
        // Forget what lies outside the window, so that the table holds only recent guessers.
        for (auto it = tries_.begin(); it != tries_.end();) {
            auto& wrong = it->second.wrong;
            std::erase_if(wrong, [&](auto when) { return now - when >= wrongKeyWindow; });
            // An entry with no recent tries must stay while its refusal runs: reaching the limit
            // empties the list, and erasing the entry then would lift the refusal early.
            if (wrong.empty() && now >= it->second.refusedUntil)
                it = tries_.erase(it);
            else
                ++it;
        }
        Tries& tries = tries_[peer];
        tries.wrong.push_back(now);
        if (tries.wrong.size() >= wrongKeyLimit) {
            // Starting again from an empty list means that tries from before the refusal do not
            // count towards the next one.
            tries.wrong.clear();
            tries.refusedUntil = now + refusalTime;
            refuseNow = true;
        }
    }
    if (refuseNow)
        logLine("[harlume] " + std::to_string(wrongKeyLimit) + " wrong keys from " + peer
            + " within a minute: refusing it for a minute");
}

void KeyGate::trade(const Request& request, Reply& reply, const std::string& peer) const
{
    // A body over the limit is read no further than one byte past it, and is a wrong key unless
    // that much is blank.
    const SmallBody typed = readSmallBody(*request.body, tradeLimit);
    // A body that broke off or holds only blanks is not a guess, so both cases return before
    // countWrong.
    if (typed.end == SmallBody::End::brokeOff) {
        jsonErrorReply(reply, "parse failed", 400);
        return;
    }
    if (ascii::trimBlanksAndLineEnds(typed.text).empty()) {
        jsonErrorReply(reply, "missing key", 400);
        return;
    }
    // tooLarge is tested first because the text is then only the start of the body and must not be
    // taken for the key.
    if (typed.end == SmallBody::End::tooLarge || !key_.matches(typed.text)) {
        countWrong(peer);
        jsonErrorReply(reply, "wrong key", 401);
        return;
    }
    reply.setHeader("Set-Cookie", cookieHeader());
    reply.setHeader("Cache-Control", "no-store");
    json::Writer w;
    w.beginObject();
    w.key("ok").value(true);
    w.endObject();
    writeJSON(reply, w);
}

// The order of the checks matters. Open paths come first and work even for a refused host; the
// refusal comes before any key is looked at, so during it even the right key or cookie gets 429.
// The try that reaches the limit still gets its 401, and the refusal begins with the next request.
bool KeyGate::admit(const Request& request, Reply& reply) const
{
    if (isOpen(request.path))
        return true;
    const std::string peer = peerHost(request.remoteAddr);
    if (refused(peer)) {
        // Gives the full refusal time, however much of it has already passed.
        reply.setHeader("Retry-After", std::to_string(refusalTime.count()));
        jsonErrorReply(reply, "too many wrong keys", 429);
        return false;
    }
    if (request.path == rules_.tradePath) {
        trade(request, reply, peer);
        return false;
    }
    // A cookie that does not match falls through without being counted, so a browser still holding
    // the token of a former key does not get its host refused.
    if (hasCookie(request))
        return true;
    if (const std::optional<std::string_view> typed = bearer(request)) {
        if (key_.matches(*typed))
            return true;
        countWrong(peer);
        reply.setHeader("WWW-Authenticate", "Bearer");
        jsonErrorReply(reply, "wrong key", 401);
        return false;
    }
    reply.setHeader("WWW-Authenticate", "Bearer");
    jsonErrorReply(reply, "key required", 401);
    return false;
}

bool isLoopbackPeer(std::string_view remoteAddr)
{
    const std::string host = peerHost(remoteAddr);
    unsigned char bytes[16];
    // The whole IPv4 block whose first byte is 127 is loopback, not just one address.
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1)
        return bytes[0] == 127;
    if (::inet_pton(AF_INET6, host.c_str(), bytes) != 1)
        return false;
    static constexpr unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 peer on an IPv6 socket appears in mapped form: twelve fixed bytes, then the four of
    // its IPv4 address, so byte 12 is the one to compare with 127.
    return std::equal(bytes, bytes + 16, v6Loopback)
        || (std::equal(bytes, bytes + 12, v4Mapped) && bytes[12] == 127);
}

} // namespace harlume::http
