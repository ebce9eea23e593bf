// Refuses requests that a web page elsewhere makes through a browser on the network: a Host
// header naming a domain (a rebound DNS name) instead of an address or this computer, and an
// Origin that differs from the request's own. Built once at start-up; read by every connection.
#pragma once

#include "http/request.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace harlume::http {

enum class Verdict { allowed, foreignHost, foreignOrigin };

class RequestGuard {
public:
    // `ownNames`: this computer's host names, with and without domain; compared ignoring case.
    explicit RequestGuard(std::vector<std::string> ownNames);

    // The names of this computer as the system reports them.
    static RequestGuard forThisComputer();

    Verdict check(std::string_view host, std::string_view origin) const;
    Verdict check(const Request& request) const
    {
        return check(request.header("Host"), request.header("Origin"));
    }

private:
    bool allowedHost(std::string_view hostname) const;
    std::vector<std::string> ownNames_;
};

} // namespace harlume::http
