// The check that an access key puts in front of every route: the open paths pass, the trade path
// swaps the key in its body for a cookie, and everything else needs that cookie or
// "Authorization: Bearer <key>". An address that sends ten wrong keys within a minute is refused
// for a minute. Built once at start-up; every connection thread calls it at once.
#pragma once

#include "http/access_key.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "util/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace harlume::http {

// What the gate must know of the routes; the caller owns the route table.
struct KeyRules {
    std::vector<std::string> openPaths; // served to anyone, exactly these paths
    std::string tradePath; // its body is the key; answered by the gate itself
    std::string cookieName;
};

inline constexpr std::size_t wrongKeyLimit = 10;
inline constexpr std::chrono::seconds wrongKeyWindow{60}; // how long wrong keys are remembered
inline constexpr std::chrono::seconds refusalTime{60}; // how long an address is then refused
inline constexpr std::chrono::seconds cookieLifetime{30 * 24 * 3600};

class KeyGate {
public:
    using ClockFn = std::function<std::chrono::steady_clock::time_point()>;

    KeyGate(AccessKey key, KeyRules rules, ClockFn clock = &std::chrono::steady_clock::now);
    KeyGate(const KeyGate&) = delete;
    KeyGate& operator=(const KeyGate&) = delete;
    ~KeyGate() = default;

    const AccessKey& key() const { return key_; }
    // Renames the cookie; only before serving starts (no connection may use the gate meanwhile).
    void renameCookie(std::string name) { rules_.cookieName = std::move(name); }

    // True when `request` may go on to its route; otherwise the reply is sent: 401 "key
    // required" or "wrong key", 429 for a refused address, or the trade's own answer. Only wrong
    // keys that were presented (trade and bearer) count towards the limit: a stale cookie from
    // before a key change is not a guess, and the page sends it with every request.
    bool admit(const Request& request, Reply& reply) const;

    // Whether `request` carries the right cookie or bearer key; counts nothing.
    bool carriesKey(const Request& request) const;

    // "<name>=<token>; Path=/; Max-Age=…; HttpOnly; SameSite=Strict".
    std::string cookieHeader() const;

private:
    struct Tries {
        std::vector<std::chrono::steady_clock::time_point> wrong; // within the window, oldest first
        std::chrono::steady_clock::time_point refusedUntil{};
    };

    bool isOpen(const std::string& path) const;
    bool hasCookie(const Request& request) const;
    void trade(const Request& request, Reply& reply, const std::string& peer) const;
    bool refused(const std::string& peer) const;
    void countWrong(const std::string& peer) const;

    AccessKey key_;
    KeyRules rules_;
    ClockFn clock_;
    mutable Mutex mu_;
    mutable std::unordered_map<std::string, Tries> tries_ HARLUME_GUARDED_BY(mu_);
};

// Whether the peer address ("host:port", an IPv6 host in brackets) is this computer's loopback.
bool isLoopbackPeer(std::string_view remoteAddr);

} // namespace harlume::http
