/*
 * Runs a table of query strings through queryValue, which looks up one key and returns its decoded
 * value, or nothing when no pair gives one.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace harlume::http {
namespace {

TEST(Query, FirstDecodableValueWins)
{
    struct Case {
        std::string_view query;
        std::string_view key;
        std::optional<std::string> value;
    };
    // An empty value and an absent key are different results: "path" and "path=" give "",
    // "other=1" gives nothing. Only the first '=' splits a pair, so "path=a=b" yields "a=b".
    const Case cases[] = {
        {"path=a%2Fb", "path", "a/b"},
        {"path=a+b", "path", "a b"},
        {"path=%E4%B8%AD", "path", "中"},
        {"path=1&path=2", "path", "1"},
        {"path=%zz&path=ok", "path", "ok"}, // a bad escape makes the pair absent
        {"path=%4", "path", std::nullopt},
        {"other=1", "path", std::nullopt},
        {"path", "path", ""},
        {"path=", "path", ""},
        {"&&path=x&", "path", "x"},
        {"pa%74h=y", "path", "y"},
        {"path=a=b", "path", "a=b"},
        {"", "path", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(queryValue(c.query, c.key), c.value) << c.query;
}

} // namespace
} // namespace harlume::http
