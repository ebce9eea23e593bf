#include "http/request.hpp"

#include "http/query.hpp"

#include <algorithm>
#include <cctype>

namespace harlume::http {

std::string_view Request::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        const bool same = std::ranges::equal(n, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
        if (same)
            return v;
    }
    return {};
}

std::optional<std::string> Request::query(std::string_view key) const
{
    return queryValue(rawQuery, key);
}

} // namespace harlume::http
