/*
 * Checks the parser for media-type style header values and, built on the same syntax, the search
 * for a multipart boundary. Each half has one parameterized test and tables of inputs that feed
 * it. The tables for the parser are grouped by outcome: values read as they stand, values rejected
 * as a whole, values that keep their type but lose their parameters, and the extended and
 * continued parameter forms.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace harlume::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// A row has three possible outcomes: no type at all, a type with parameters, or a type with
// `dropped` set and no parameters. The defaults let the short rows stop after the type, which then
// also demands an empty parameter list.
struct Case {
    std::string input;
    std::optional<std::string> type; // nullopt: the whole value is rejected
    Params params = {};
    bool dropped = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the input in failure messages,
// where it would otherwise dump the bytes of the struct. It has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.input;
}

class ParseMediaType : public testing::TestWithParam<Case> { };

TEST_P(ParseMediaType, GivesTypeAndParameters)
{
    const Case& c = GetParam();
    const std::optional<MediaType> mt = parseMediaType(c.input);
    // Rejected rows end at the return below. After it both optionals are known to hold a value, so
    // they can be dereferenced.
    ASSERT_EQ(mt.has_value(), c.type.has_value());
    if (!mt)
        return;
    EXPECT_EQ(mt->type, *c.type);
    Params got;
    for (const MediaParam& p : mt->params)
        got.emplace_back(p.name, p.value);
    // Compares vectors, so the order of the parameters counts as well as their names and values.
    EXPECT_EQ(got, c.params);
    EXPECT_EQ(mt->paramsDropped, c.dropped);
    // Looks each parameter up again under its upper-case name, for example "BOUNDARY" for
    // "boundary", to show that param() ignores case. It returns a pointer that is null when
    // nothing matches, hence the ASSERT before the dereference.
    for (const auto& [name, value] : c.params) {
        std::string upper = name;
        // std::toupper is undefined for negative values other than EOF, so a char above 0x7f has
        // to go through unsigned char first.
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        ASSERT_NE(mt->param(upper), nullptr) << upper;
        EXPECT_EQ(*mt->param(upper), value);
    }
}

// The UTF-8 form of U+20AC, which the rows below send as %E2%82%AC in either letter case.
const std::string euro = "\xe2\x82\xac";

// Type and parameter names come back in lower case, values as they were sent. Inside quotes a
// backslash is dropped only before a quote or another backslash, so "c\d" keeps its own. In
// `boundary====a=b?(c)` the first "=" separates and the rest is the value. Percent signs are left
// alone in a plain parameter.
INSTANTIATE_TEST_SUITE_P(Plain, ParseMediaType,
    testing::Values(Case{"form-data; name=\"files\"; filename=\"a.txt\"", "form-data",
                        {{"name", "files"}, {"filename", "a.txt"}}},
        Case{"Multipart/Form-Data; Boundary=----x", "multipart/form-data", {{"boundary", "----x"}}},
        Case{"text/plain;charset=UTF-8", "text/plain", {{"charset", "UTF-8"}}},
        Case{"  form-data  ", "form-data"}, Case{"form-data ; name = \"x\" ;", "form-data", {{"name", "x"}}},
        Case{"form-data;; name=x;;", "form-data", {{"name", "x"}}},
        Case{"form-data; name=\"a\\\"b\\\\c\\d\"", "form-data", {{"name", "a\"b\\c\\d"}}},
        Case{"form-data; name=\"a;b=c\"; x=1", "form-data", {{"name", "a;b=c"}, {"x", "1"}}},
        Case{"form-data; name=\"\"", "form-data", {{"name", ""}}},
        Case{"form-data; name=\"tab\there\"", "form-data", {{"name", "tab\there"}}},
        Case{"multipart/mixed; boundary====a=b?(c)", "multipart/mixed", {{"boundary", "===a=b?(c)"}}},
        Case{"form-data; filename=\"r\xc3\xa9sum\xc3\xa9.txt\"", "form-data",
            {{"filename", "r\xc3\xa9sum\xc3\xa9.txt"}}},
        Case{"form-data; filename=%22x%22", "form-data", {{"filename", "%22x%22"}}}));

// Without a readable type there is nothing to return, whatever parameters follow. Spaces around
// the type are accepted, as a row above shows, but a trailing CRLF is not.
INSTANTIATE_TEST_SUITE_P(Rejected, ParseMediaType,
    testing::Values(Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"; name=x", std::nullopt},
        Case{"form data", std::nullopt}, Case{"\"form-data\"", std::nullopt},
        Case{"form-data x; name=y", std::nullopt}, Case{"form-data\r\n", std::nullopt}));

// One bad or repeated parameter empties the set but keeps the type.
INSTANTIATE_TEST_SUITE_P(Dropped, ParseMediaType,
    testing::Values(Case{"form-data; name=\"x", "form-data", {}, true},
        Case{"form-data; name=\"x\\", "form-data", {}, true}, Case{"form-data; name=", "form-data", {}, true},
        Case{"form-data; name=; x=1", "form-data", {}, true}, Case{"form-data; name", "form-data", {}, true},
        Case{"form-data; =x", "form-data", {}, true}, Case{"form-data; name=\"a\"b", "form-data", {}, true},
        Case{"form-data; name=a b", "form-data", {}, true}, Case{"form-data; na me=a", "form-data", {}, true},
        Case{"form-data; name=a; NAME=b", "form-data", {}, true},
        Case{"form-data; name=\"line\nbreak\"", "form-data", {}, true},
        Case{"form-data; name=\"nul\\\x01\"", "form-data", {}, true},
        Case{"form-data; name=x; filename*=utf-8''%zz", "form-data", {}, true},
        Case{"form-data; name=x; filename*=utf-8''%4", "form-data", {}, true},
        Case{"form-data; name=x; filename*=no-apostrophes", "form-data", {}, true},
        Case{"form-data; t*01=x", "form-data", {}, true}, Case{"form-data; t*12345=x", "form-data", {}, true},
        Case{"form-data; t*0=a; t*0*=b", "form-data", {}, true},
        Case{"form-data; *=a", "form-data", {}, true},
        Case{"form-data; t*0*=utf-8''%C3; t*1*=%A9%", "form-data", {}, true}));

// RFC 2231: extended values take the place of the plain ones when they can be decoded.
INSTANTIATE_TEST_SUITE_P(Extended, ParseMediaType,
    testing::Values(Case{"form-data; filename*=UTF-8''%e2%82%ac%20rates.txt", "form-data",
                        {{"filename", euro + " rates.txt"}}},
        Case{"form-data; filename*=us-ascii'en-us'a%20b", "form-data", {{"filename", "a b"}}},
        Case{"form-data; filename*=\"utf-8''quoted%21\"", "form-data", {{"filename", "quoted!"}}},
        Case{"form-data; filename=\"plain\"; filename*=utf-8''ext", "form-data", {{"filename", "ext"}}},
        Case{"form-data; filename*=utf-8''ext; filename=\"plain\"", "form-data", {{"filename", "ext"}}},
        Case{"form-data; filename*=iso-8859-1''%E9.txt; filename=\"e.txt\"", "form-data",
            {{"filename", "e.txt"}}},
        Case{"form-data; name=n; filename*=iso-8859-1''%E9.txt", "form-data", {{"name", "n"}}},
        Case{"form-data; filename*=utf-8''%C3; filename=fallback", "form-data", {{"filename", "fallback"}}},
        Case{"form-data; filename*=utf-8''%ED%A0%80; filename=surrogate", "form-data",
            {{"filename", "surrogate"}}},
        Case{
            "form-data; filename*=utf-8''%C0%AF; filename=overlong", "form-data", {{"filename", "overlong"}}},
        Case{"form-data; filename*=utf-8''%E0%80%AF; filename=overlong3", "form-data",
            {{"filename", "overlong3"}}},
        Case{"form-data; filename*=utf-8''%F4%90%80%80; filename=beyond", "form-data",
            {{"filename", "beyond"}}},
        Case{"form-data; filename*=utf-8''%F0%9F%93%84", "form-data", {{"filename", "\xf0\x9f\x93\x84"}}},
        Case{"form-data; filename*=us-ascii''%C3%A9; filename=ascii", "form-data", {{"filename", "ascii"}}},
        Case{"form-data; filename*=''x; filename=nocharset", "form-data", {{"filename", "nocharset"}}},
        Case{"form-data; filename*=utf-8''%00nul", "form-data", {{"filename", std::string("\0nul", 4)}}}));

// Pieces are joined by number and not by position: `t*1=b; t*0=a; t*2=c` gives "abc". Joining ends
// at the first gap, so 0 and 2 give only "a", and without piece 0 there is no value.
// Percent-encoded bytes are joined before they are checked as UTF-8: %C3 and %A9 are each
// incomplete but together form one character. An unsupported charset falls back to the plain
// parameter.
INSTANTIATE_TEST_SUITE_P(Continued, ParseMediaType,
    testing::Values(Case{"form-data; title*0=\"part one \"; title*1=\"and two\"", "form-data",
                        {{"title", "part one and two"}}},
        Case{"form-data; title*0*=utf-8''%E2%82%AC; title*1*=%20euro; title*2=\" sign\"", "form-data",
            {{"title", euro + " euro sign"}}},
        Case{"form-data; t*1=b; t*0=a; t*2=c", "form-data", {{"t", "abc"}}},
        Case{"form-data; t*0=a; t*2=c", "form-data", {{"t", "a"}}},
        Case{"form-data; name=n; t*1=b", "form-data", {{"name", "n"}}},
        Case{"form-data; t=plain; t*0=a; t*1=b", "form-data", {{"t", "ab"}}},
        Case{"form-data; t*0=a; t*=utf-8''x", "form-data", {{"t", "x"}}},
        Case{"form-data; t*0*=koi8-r''%C1; t*1=x; t=fallback", "form-data", {{"t", "fallback"}}},
        Case{"form-data; t*0*=utf-8''%C3; t*1*=%A9", "form-data", {{"t", "\xc3\xa9"}}},
        Case{"form-data; a*b=1", "form-data", {{"a*b", "1"}}}));

// nullopt means that no usable boundary was found, whether the type is wrong, the parameter is
// missing or empty, or the value is too long.
struct BoundaryCase {
    std::string contentType;
    std::optional<std::string> boundary;
};

void PrintTo(const BoundaryCase& c, std::ostream* os)
{
    *os << c.contentType;
}

class MultipartBoundary : public testing::TestWithParam<BoundaryCase> { };

// Compares the two optionals directly, so a wrong boundary and an unexpected nullopt both fail.
TEST_P(MultipartBoundary, IsFoundOnlyForMultipartForms)
{
    EXPECT_EQ(multipartBoundary(GetParam().contentType), GetParam().boundary);
}

// Both form-data and mixed are accepted, while related is not. A length of maxBoundary still
// passes and one more character does not. A repeated boundary or trailing junk yields nullopt,
// because one bad parameter empties the whole set. The extended form is decoded, so %41b becomes
// "Ab".
INSTANTIATE_TEST_SUITE_P(Cases, MultipartBoundary,
    testing::Values(
        BoundaryCase{"multipart/form-data; boundary=----WebKitFormBoundaryABC", "----WebKitFormBoundaryABC"},
        BoundaryCase{"Multipart/Form-Data; BOUNDARY=\"quoted==\"", "quoted=="},
        BoundaryCase{"multipart/mixed; charset=utf-8; boundary=x", "x"},
        BoundaryCase{"multipart/form-data; boundary*=utf-8''%41b", "Ab"},
        BoundaryCase{"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        BoundaryCase{
            "multipart/form-data; boundary=" + std::string(maxBoundary, 'b'), std::string(maxBoundary, 'b')},
        BoundaryCase{"multipart/form-data; boundary=" + std::string(maxBoundary + 1, 'b'), std::nullopt},
        BoundaryCase{"multipart/related; boundary=x", std::nullopt},
        BoundaryCase{"multipart/form-data", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=\"\"", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=a; junk", std::nullopt},
        BoundaryCase{"text/plain; boundary=x", std::nullopt},
        BoundaryCase{"multipart/form-data-x; boundary=x", std::nullopt}, BoundaryCase{"", std::nullopt}));

} // namespace
} // namespace harlume::http
