// What the program's routes mean to the access key: which paths are open to anyone (the page and
// its two files, so that a visitor sees why nothing else works), where the key is traded for the
// cookie, and how the key rides in a URL. Called by start-up and the test fixture; pure.
#pragma once

#include "http/key_gate.hpp"

#include <memory>
#include <string>

namespace harlume::filetransfer {

// The path whose body, the key, is traded for the cookie.
inline constexpr std::string_view keyTradePath = "/lanfile/key";

// The gate for this program's route table. Its cookie is named "harlume_access" until start-up
// renames it with cookieNameFor.
std::shared_ptr<http::KeyGate> newKeyGate(
    http::AccessKey key, http::KeyGate::ClockFn clock = &std::chrono::steady_clock::now);

// The cookie's name for the port that start-up bound: browsers keep cookies per host, not per
// port, so two keyed programs on one computer (two users' services) would otherwise overwrite
// each other's cookie in a phone that uses both.
std::string cookieNameFor(int port);

// "#key=" and the key, escaped for a URL's fragment: what every shown URL ends with. A fragment
// never reaches a server, a log or a Referer.
std::string keyFragment(const http::AccessKey& key);

} // namespace harlume::filetransfer
