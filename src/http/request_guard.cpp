/*
 * Decides whether a request may reach a route by comparing its Host and Origin headers with the
 * names this computer answers to. The constructor stores those names once, in lower case. check()
 * splits Host into name and port, holds the name against IP literals, local names and that list,
 * and requires an Origin, when present, to match Host. admit() turns a refusal into a 403 and asks
 * the key gate last.
 */
#include "http/request_guard.hpp"

#include "http/reply_forms.hpp"
#include "util/ascii.hpp"
#include "util/host_port.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace harlume::http {

namespace {

struct HostAndPort {
    std::string host; // lower case, IPv6 with its brackets
    std::string port; // "" when absent
};

// The parts of "host[:port]" or "[v6][:port]" as compared here; nothing when it is not an
// authority at all.
std::optional<HostAndPort> parseAuthority(std::string_view text)
{
    const std::optional<Authority> parts = splitAuthority(text);
    if (!parts)
        return std::nullopt;
    const std::string host(parts->host);
    return HostAndPort{
        ascii::toLower(parts->bracketed ? "[" + host + "]" : host), std::string(parts->port.value_or(""))};
}

// inet_pton takes only full dotted-quad IPv4, so "127.1" is no literal here; an IPv6 address must
// have its brackets, which are cut off before parsing.
bool isIpLiteral(const std::string& host)
{
    unsigned char bytes[16];
    if (host.starts_with('[') && host.ends_with(']'))
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1;
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

} // namespace

RequestGuard::RequestGuard(const std::vector<std::string>& ownNames)
{
    for (const std::string& name : ownNames) {
        std::string n = ascii::toLower(name);
        if (n.ends_with('.'))
            n.pop_back();
        // A name is kept whole and by its first label: "Den.lan." gives "den.lan" and "den", so
        // either form matches in Host.
        if (!n.empty())
            ownNames_.push_back(n);
        if (const std::size_t dot = n.find('.'); dot != std::string::npos && dot > 0)
            ownNames_.push_back(n.substr(0, dot));
    }
}

RequestGuard RequestGuard::forThisComputer()
{
    std::vector<std::string> names;
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0') {
        names.emplace_back(buffer);
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* info = nullptr;
        if (::getaddrinfo(buffer, nullptr, &hints, &info) == 0) {
            if (info != nullptr && info->ai_canonname != nullptr)
                names.emplace_back(info->ai_canonname);
            ::freeaddrinfo(info);
        }
    }
    return RequestGuard(names);
}

bool RequestGuard::allowedHost(std::string_view hostname) const
{
    // Expects lower case, as parseAuthority gives it, since the comparisons below are exact. The
    // final dot is dropped from this copy only: "localhost." passes, but check() still compares
    // Origin with the dotted form.
    std::string host(hostname);
    if (host.ends_with('.') && host.size() > 1 && !host.starts_with('['))
        host.pop_back();
    if (isIpLiteral(host) || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local"))
        return true;
    return std::ranges::find(ownNames_, host) != ownNames_.end();
}

Verdict RequestGuard::check(std::string_view host, std::string_view origin) const
{
    // Clients without a Host header are not browsers; browsers always send one.
    std::optional<HostAndPort> self;
    if (!host.empty()) {
        self = parseAuthority(host);
        if (!self || !allowedHost(self->host))
            return Verdict::foreignHost;
    }
    if (origin.empty())
        return Verdict::allowed;
    constexpr std::string_view scheme = "http://";
    if (!self || origin.size() <= scheme.size()
        || !ascii::equalsIgnoringCase(origin.substr(0, scheme.size()), scheme))
        return Verdict::foreignOrigin;
    const auto from = parseAuthority(origin.substr(scheme.size()));
    if (!from)
        return Verdict::foreignOrigin;
    const auto port = [](const std::string& p) { return p.empty() ? std::string("80") : p; };
    if (from->host != self->host || port(from->port) != port(self->port))
        return Verdict::foreignOrigin;
    return Verdict::allowed;
}

bool RequestGuard::admit(const Request& request, Reply& reply) const
{
    switch (check(request)) {
    case Verdict::allowed: break;
    case Verdict::foreignHost: errorReply(reply, "forbidden host", 403); return false;
    case Verdict::foreignOrigin: errorReply(reply, "forbidden origin", 403); return false;
    }
    return !key_ || key_->admit(request, reply);
}

} // namespace harlume::http
