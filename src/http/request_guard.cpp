#include "http/request_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace harlume::http {

namespace {

std::string lowered(std::string_view s)
{
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

struct Authority {
    std::string host; // lower case, IPv6 with its brackets
    std::string port; // "" when absent
};

// Splits "host[:port]" or "[v6][:port]"; nothing when it is not an authority at all.
std::optional<Authority> splitAuthority(std::string_view text)
{
    Authority out;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = lowered(text.substr(0, close + 1));
        text.remove_prefix(close + 1);
        if (text.empty())
            return out;
        if (text.front() != ':')
            return std::nullopt;
        out.port = text.substr(1);
        return out;
    }
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.substr(0, colon).find(':') != std::string_view::npos)
        return std::nullopt; // an unbracketed IPv6 address is not a valid Host
    out.host = lowered(text.substr(0, colon));
    if (colon != std::string_view::npos)
        out.port = text.substr(colon + 1);
    return out;
}

bool isIpLiteral(const std::string& host)
{
    unsigned char bytes[16];
    if (host.starts_with('[') && host.ends_with(']'))
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1;
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

} // namespace

RequestGuard::RequestGuard(std::vector<std::string> ownNames)
{
    for (auto& name : ownNames) {
        std::string n = lowered(name);
        if (n.ends_with('.'))
            n.pop_back();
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
    return RequestGuard(std::move(names));
}

bool RequestGuard::allowedHost(std::string_view hostname) const
{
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
    std::optional<Authority> self;
    if (!host.empty()) {
        self = splitAuthority(host);
        if (!self || !allowedHost(self->host))
            return Verdict::foreignHost;
    }
    if (origin.empty())
        return Verdict::allowed;
    constexpr std::string_view scheme = "http://";
    if (!self || origin.size() <= scheme.size() || lowered(origin.substr(0, scheme.size())) != scheme)
        return Verdict::foreignOrigin;
    const auto from = splitAuthority(origin.substr(scheme.size()));
    if (!from)
        return Verdict::foreignOrigin;
    const auto port = [](const std::string& p) { return p.empty() ? std::string("80") : p; };
    if (from->host != self->host || port(from->port) != port(self->port))
        return Verdict::foreignOrigin;
    return Verdict::allowed;
}

} // namespace harlume::http
