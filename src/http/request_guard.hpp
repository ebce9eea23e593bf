// Refuses requests that a web page elsewhere makes through a browser on the network: a Host
// header naming a domain (a rebound DNS name) instead of an address or this computer, and an
// Origin that differs from the request's own; and, when the owner turns a key on, requests without
// it. Built once at start-up; read by every connection.
#pragma once

#include "http/key_gate.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

#include <memory>

#include <string>
#include <string_view>
#include <vector>

namespace harlume::http {

enum class Verdict { allowed, foreignHost, foreignOrigin };

class RequestGuard {
public:
    // `ownNames`: this computer's host names, with and without domain; compared ignoring case.
    explicit RequestGuard(const std::vector<std::string>& ownNames);

    // The names of this computer as the system reports them.
    static RequestGuard forThisComputer();

    Verdict check(std::string_view host, std::string_view origin) const;
    Verdict check(const Request& request) const
    {
        return check(request.header("Host"), request.header("Origin"));
    }

    // Puts `gate` behind the Host/Origin check, for every route.
    void requireKey(std::shared_ptr<const KeyGate> gate) { key_ = std::move(gate); }

    // True when `request` may go on to its route; otherwise the refusal is sent (403 for a foreign
    // host or origin, then what the key gate answers).
    bool admit(const Request& request, Reply& reply) const;

private:
    bool allowedHost(std::string_view hostname) const;
    std::vector<std::string> ownNames_;
    std::shared_ptr<const KeyGate> key_;
};

} // namespace harlume::http
