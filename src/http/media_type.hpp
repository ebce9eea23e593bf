// Parses header values of the form `type; key=value; ...` (Content-Type, Content-Disposition),
// with RFC 2231 extended (`key*=utf-8''%E2%82%AC`) and continued (`key*0`, `key*1*`) parameters.
// Pure functions over bytes, no I/O; called by the multipart reader and request handlers, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::http {

struct MediaParam {
    std::string name; // lower-cased base name: `filename*` and `filename*0*` resolve to "filename"
    std::string value; // unquoted and decoded; may hold any bytes
};

struct MediaType {
    std::string type; // lower-cased, e.g. "multipart/form-data" or "form-data"
    std::vector<MediaParam> params; // unique names, in order of first appearance
    bool paramsDropped = false; // a parameter was malformed or repeated, so all were dropped

    // Case-insensitive; nullptr when absent.
    const std::string* param(std::string_view name) const;
};

// nullopt when the value does not start with a type token followed by nothing or ';'.
// Unusable parameters never fail the whole value: they empty `params` (see paramsDropped).
// An extended parameter whose charset is neither utf-8 nor us-ascii, or whose bytes are not
// valid in that charset, is ignored and the plain form (if any) is used instead.
std::optional<MediaType> parseMediaType(std::string_view value);

// The boundary of a multipart/form-data or multipart/mixed Content-Type; nullopt for other
// types or when the boundary parameter is missing, empty or longer than maxBoundary.
inline constexpr std::size_t maxBoundary = 200;
std::optional<std::string> multipartBoundary(std::string_view contentType);

} // namespace harlume::http
