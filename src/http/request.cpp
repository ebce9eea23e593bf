/*
 * Answers a handler's lookups: headers by a linear scan that stops at the first match, query
 * parameters by decoding rawQuery anew on each call.
 */
#include "http/request.hpp"

#include "http/query.hpp"
#include "util/ascii.hpp"

namespace harlume::http {

std::string_view Request::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (ascii::equalsIgnoringCase(n, name))
            return v;
    return {};
}

std::optional<std::string> Request::query(std::string_view key) const
{
    return queryValue(rawQuery, key);
}

} // namespace harlume::http
