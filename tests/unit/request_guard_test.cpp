/*
 * Checks which requests the guard lets through, judged by the Host and Origin headers alone. The
 * guard is built with this computer's names, and check() returns one verdict for the pair. Host is
 * tested first with no Origin, then both together.
 */
#include "http/request_guard.hpp"

#include <gtest/gtest.h>

namespace harlume::http {
namespace {

TEST(RequestGuard, HostMustNameAnAddressOrThisComputer)
{
    const RequestGuard guard({"Studio-Mac.example.lan"});
    struct Case {
        std::string_view host;
        Verdict verdict;
    };
    // From the one configured name the guard also accepts its first label, bare or under ".local",
    // and letter case does not matter. Other names must match as a whole: "1.2.3.4.evil.example"
    // merely starts like an address. IPv6 needs both brackets, and a zone identifier is refused.
    const Case cases[] = {
        {"127.0.0.1:9460", Verdict::allowed}, {"192.168.1.9:9460", Verdict::allowed},
        {"192.168.1.9", Verdict::allowed}, {"[::1]:9460", Verdict::allowed},
        {"[fe80::1%25en0]:80", Verdict::foreignHost}, {"localhost:9460", Verdict::allowed},
        {"LOCALHOST", Verdict::allowed}, {"localhost.", Verdict::allowed},
        {"app.localhost:1", Verdict::allowed}, {"studio-mac.local:9460", Verdict::allowed},
        {"studio-mac:9460", Verdict::allowed}, {"Studio-Mac.Example.Lan", Verdict::allowed},
        {"studio-mac.evil.example", Verdict::foreignHost}, {"evil.example:9460", Verdict::foreignHost},
        {"1.2.3.4.evil.example", Verdict::foreignHost}, {"localhost.evil.example", Verdict::foreignHost},
        {"::1", Verdict::foreignHost}, {"[::1", Verdict::foreignHost},
        {"", Verdict::allowed}, // no Host: not a browser
    };
    for (const auto& c : cases)
        EXPECT_EQ(guard.check(c.host, ""), c.verdict) << c.host;
}

TEST(RequestGuard, OriginMustBeTheRequestsOwn)
{
    const RequestGuard guard({"box"});
    struct Case {
        std::string_view host;
        std::string_view origin;
        Verdict verdict;
    };
    const Case cases[] = {
        {"127.0.0.1:9460", "http://127.0.0.1:9460", Verdict::allowed},
        {"192.168.1.9:9460", "HTTP://192.168.1.9:9460", Verdict::allowed},
        {"box", "http://box:80", Verdict::allowed},
        {"127.0.0.1:9460", "http://127.0.0.1:9461", Verdict::foreignOrigin},
        {"127.0.0.1:9460", "https://127.0.0.1:9460", Verdict::foreignOrigin},
        {"127.0.0.1:9460", "http://evil.example", Verdict::foreignOrigin},
        {"127.0.0.1:9460", "null", Verdict::foreignOrigin},
        {"127.0.0.1:9460", "http://localhost:9460", Verdict::foreignOrigin},
        {"evil.example", "http://evil.example", Verdict::foreignHost},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guard.check(c.host, c.origin), c.verdict) << c.host << " / " << c.origin;
}

} // namespace
} // namespace harlume::http
