/*
 * Feeds bodies of known size to readSmallBody and compares how the read ended, the text it kept,
 * its error and how much it took from the source. The source can hand out a body in pieces or
 * break off at a chosen byte, and neither the pieces nor the break may change the rest of the
 * outcome.
 */
#include "http/body_source.hpp"

#include "support/feed_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harlume::http {
namespace {

using End = SmallBody::End;

// Lets a failed comparison print a word instead of a bare enum value.
const char* endName(End e)
{
    switch (e) {
    case End::whole: return "whole";
    case End::tooLarge: return "tooLarge";
    case End::brokeOff: return "brokeOff";
    }
    return "?";
}

TEST(ReadSmallBody, WholeUpToTheLimitAndNeverAByteMoreThanItNeeds)
{
    struct Case {
        std::string body;
        std::size_t limit;
        std::size_t failAt; // where the source breaks off
        End end;
        std::string text;
    };
    const std::string ten = "0123456789";
    const std::string mebibyte(1 << 20, 'x');
    // Telling "whole" from "tooLarge" takes one byte beyond the limit: with a limit of 10, a
    // mebibyte is given up after 11 bytes, and those 11 stay in the text.
    const Case cases[] = {
        {"", 10, test::neverFail, End::whole, ""},
        {"", 0, test::neverFail, End::whole, ""},
        {"x", 0, test::neverFail, End::tooLarge, "x"},
        {ten, 10, test::neverFail, End::whole, ten},
        {ten + "a", 10, test::neverFail, End::tooLarge, ten + "a"},
        {mebibyte, 10, test::neverFail, End::tooLarge, mebibyte.substr(0, 11)},
        {mebibyte, 1 << 20, test::neverFail, End::whole, mebibyte},
        {ten, 10, 4, End::brokeOff, "0123"},
        {ten, 10, 0, End::brokeOff, ""},
        // A source that fails where the body would have ended did not deliver it whole.
        {ten, 10, 10, End::brokeOff, ten},
        // Past the limit the failure is never reached.
        {ten + "abc", 10, 12, End::tooLarge, ten + "a"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{}, {1}, {3, 7}}) {
            SCOPED_TRACE(c.body.substr(0, 16) + " (" + std::to_string(c.body.size()) + " bytes), limit "
                + std::to_string(c.limit) + ", pieces " + std::to_string(pieces.size()));
            test::FeedSource source(c.body, pieces, c.failAt);
            const SmallBody got = readSmallBody(source, c.limit);
            EXPECT_STREQ(endName(got.end), endName(c.end));
            // Compared as a plain truth value, so that a mismatch prints the size and not a
            // mebibyte of text.
            EXPECT_TRUE(got.text == c.text) << got.text.size() << " bytes";
            EXPECT_EQ(got.error,
                c.end == End::brokeOff ? std::make_error_code(std::errc::connection_reset)
                                       : std::error_code());
            EXPECT_EQ(source.delivered(), got.text.size()) << "read past what it needed";
            EXPECT_LE(source.readsAtEnd(), 1);
            EXPECT_EQ(source.emptyReads(), 0);
        }
    }
}

} // namespace
} // namespace harlume::http
