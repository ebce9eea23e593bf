/*
 * Drives MultipartReader over complete, damaged and oversized bodies and compares what comes out
 * with tables of expected parts. A FeedSource plays the connection: it hands out the body in
 * chosen piece sizes and can fail at a chosen byte. Most tables go through run(), which loops over
 * nextPart() and the read calls and collects an Outcome, and render(), which turns it into text
 * for comparison. Later tests use the reader directly for its buffering, its limits and its
 * repeated errors. The last group checks forEachPart, which calls handlers while walking the same
 * reader.
 */
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "support/feed_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace harlume::http {
namespace {

using namespace std::literals;

// The default for failAt: a run that keeps it meets no source failure.
constexpr std::size_t never = test::neverFail;
using test::FeedSource;

// Makes bytes visible in failure messages without letting two different contents look alike. The
// backslash itself is doubled, so a real line feed shows as \n and the two characters backslash
// and n show as \\n.
std::string escaped(std::string_view s)
{
    std::string out;
    for (char ch : s) {
        // With a signed char, byte 0xe2 would be negative and %02x would print it as ffffffe2. As
        // unsigned char it gives \xe2.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            // Four characters and the terminating NUL need five bytes, so eight are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += ch;
    }
    return out;
}

const char* statusName(PartStatus s)
{
    // There is no default label, so that a compiler can warn when a status is added and not
    // handled here. The "?" is left for values outside the enumeration.
    switch (s) {
    case PartStatus::part: return "part";
    case PartStatus::end: return "end";
    case PartStatus::malformed: return "malformed";
    case PartStatus::truncated: return "truncated";
    case PartStatus::ioError: return "ioError";
    }
    return "?";
}

// Gives the short words that Part::readError holds in the tables. An error that none of the
// comparisons knows becomes "other:" with its message, which matches no table row and so shows up
// in the failure text.
std::string errorName(const std::error_code& ec)
{
    if (!ec)
        return "";
    if (ec == MultipartError::truncated)
        return "truncated";
    if (ec == MultipartError::malformed)
        return "malformed";
    if (ec == std::errc::connection_reset)
        return "io";
    return "other:" + ec.message();
}

// What a test expects of one part; `filename` nullopt means hasFilename == false.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;
    std::string content;
    // The default fits the many rows that send form-data. A row whose part has no
    // Content-Disposition header has to pass "" explicitly.
    std::string disposition = "form-data";
    std::string readError = {}; // "", "truncated", "io", "malformed"
};

// A row that gives only its parts expects the body to close properly, because `status` starts as
// end. Parts and a bad status can occur together: parts delivered before the trouble stay in the
// list.
struct Outcome {
    std::vector<Part> parts;
    PartStatus status = PartStatus::end;
};

// Comparing text and not structs makes a mismatch readable. A missing filename is a bare - and a
// present one stands in quotes, so a file really named "-" still looks different.
std::string render(const Outcome& o)
{
    std::ostringstream s;
    for (const Part& p : o.parts) {
        s << "part [" << escaped(p.disposition) << "] name=\"" << escaped(p.name) << "\" file=";
        if (p.filename)
            s << '"' << escaped(*p.filename) << '"';
        else
            s << '-';
        s << " type=\"" << escaped(p.contentType) << "\"\n  content=\"" << escaped(p.content) << "\"";
        if (!p.readError.empty())
            s << " error=" << p.readError;
        s << "\n";
    }
    s << statusName(o.status) << "\n";
    return s.str();
}

// Each field has a default, so a test names only what it changes: {} feeds the body without
// cutting it and reads contents through a 64 KiB buffer.
struct Drive {
    std::vector<std::size_t> pieces = {}; // source piece sizes, cycled; empty = as much as asked
    std::size_t readSize = 1 << 16; // caller's buffer for read(); 0: readView() instead
    std::size_t failAt = never;
    bool readContent = true; // false: only nextPart(), contents skipped
};

// Plays the caller of the reader: takes heads until a status other than part comes back, and reads
// each part's content in between if asked to. That last status becomes the status of the outcome.
Outcome run(std::string_view body, const std::string& boundary, const Drive& d)
{
    FeedSource src(body, d.pieces, d.failAt);
    MultipartReader reader(src, boundary);
    Outcome out;
    // One buffer for every run: a fresh megabyte per run is what a sanitizer's build spends its
    // minutes on, not the parser.
    static std::vector<char> scratch;
    // Only ever grows. Later runs with a smaller readSize use the front of the buffer.
    if (scratch.size() < d.readSize)
        scratch.resize(d.readSize);
    // Taken after the resize, which can move the storage. Its length is the requested readSize and
    // not the size of `scratch`, so that small caller buffers are really tested.
    const std::span<char> buf(scratch.data(), d.readSize);
    // A reader that loops must show up as a failure here, not as a hung test.
    const std::size_t bound = body.size() + 4;
    for (std::size_t i = 0;; ++i) {
        if (i > bound) {
            ADD_FAILURE() << "nextPart() did not stop";
            break;
        }
        PartHead head;
        out.status = reader.nextPart(head);
        if (out.status != PartStatus::part)
            break;
        Part p{head.name, std::nullopt, head.contentType, "", head.disposition, ""};
        if (head.hasFilename)
            p.filename = head.filename;
        // An empty filename counts as none, so the flag and the text have to agree for each part.
        EXPECT_EQ(head.hasFilename, !head.filename.empty());
        if (d.readContent) {
            // Each successful pass delivers at least one byte of the body, so a working reader
            // needs no more passes than the body has bytes, plus one that returns nothing.
            for (std::size_t k = 0;; ++k) {
                if (k > bound) {
                    ADD_FAILURE() << "read() did not stop";
                    break;
                }
                std::error_code ec;
                std::span<const char> got;
                // The two ways to read content must give the same result. With readView() the
                // reader supplies the memory, while read() fills the caller's buffer and returns a
                // count.
                if (d.readSize == 0) {
                    got = reader.readView(ec);
                } else {
                    got = {buf.data(), reader.read(buf, ec)};
                    EXPECT_LE(got.size(), buf.size());
                }
                // An empty result ends the part, and only `ec` tells a normal end from a failure.
                // Bytes that arrived before a failure are handed over first, without an error,
                // which the check after this block insists on.
                if (got.empty()) {
                    p.readError = errorName(ec);
                    break;
                }
                EXPECT_FALSE(ec);
                // Has to come before the fill below, which overwrites the bytes just read.
                p.content.append(got.data(), got.size());
                // The buffer outlives the run: what was read is spoilt, so that a later run cannot
                // pass on bytes it never wrote.
                if (d.readSize != 0)
                    std::fill_n(buf.data(), got.size(), '\xA5');
            }
        }
        out.parts.push_back(std::move(p));
    }
    EXPECT_LE(src.readsAtEnd(), 1) << "the reader kept asking an ended body for more";
    return out;
}

// Gives the expectation for a run that only calls nextPart(). Read errors go too, as nobody reads,
// but the final status stays: skipping over a truncated part must still end in truncated.
Outcome withoutContents(Outcome o)
{
    for (Part& p : o.parts) {
        p.content.clear();
        p.readError.clear();
    }
    return o;
}

// The result must not depend on how the body is cut into pieces nor on the caller's buffer.
void expectSameUnderAllFeeds(std::string_view body, const std::string& boundary, const Outcome& want)
{
    const std::string expected = render(want);
    // The plain run comes first, so a wrong expectation is reported without the noise of a feed.
    // ASSERT leaves this helper at the first mismatch.
    ASSERT_EQ(render(run(body, boundary, {})), expected);
    ASSERT_EQ(render(run(body, boundary, {.readContent = false})), render(withoutContents(want)));
    // One-byte pieces make the reader stop and resume at each position in turn. The buffer sizes
    // are smaller than a delimiter, larger than these bodies, and 0 for views.
    for (std::size_t readSize : {std::size_t{1}, std::size_t{3}, std::size_t{200000}, std::size_t{0}}) {
        ASSERT_EQ(render(run(body, boundary, {.pieces = {1}, .readSize = readSize})), expected)
            << "one byte at a time, read buffer " << readSize << " (0: views)";
    }
    // Cuts the body once at each inner position, so each delimiter and header line gets split at
    // each of its bytes. Bodies of fewer than two bytes skip the loop.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        // The second size covers whatever is left, so the piece sizes cause just one cut.
        const std::vector<std::size_t> pieces{cut, body.size()};
        // The buffer size runs through 1 to 5 as the cut moves: cut 7 gives 1 + 7 % 5 = 3. Small
        // reads thereby meet the cuts at shifting offsets.
        ASSERT_EQ(render(run(body, boundary, {.pieces = pieces, .readSize = 1 + cut % 5})), expected)
            << "cut at " << cut;
        // The same cut with a buffer larger than the whole body, so that one read has to carry on
        // across the cut.
        ASSERT_EQ(render(run(body, boundary, {.pieces = pieces, .readSize = 1 << 20})), expected)
            << "cut at " << cut;
        ASSERT_EQ(render(run(body, boundary, {.pieces = pieces, .readContent = false})),
            render(withoutContents(want)))
            << "cut at " << cut;
    }
}

std::string fixtureDir()
{
#ifdef HARLUME_SOURCE_DIR
    // The build can supply the source directory, which makes the path independent of the directory
    // the tests run in.
    return HARLUME_SOURCE_DIR "/tests/fixtures/multipart";
#else
    // Goes up from this source file: tests/unit/multipart_test.cpp has the grandparent tests, to
    // which fixtures/multipart is added. If __FILE__ is a relative path, this works only from the
    // directory it is relative to.
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "multipart").string();
#endif
}

std::string slurp(const std::string& path)
{
    // Binary mode keeps CR and LF as they are on platforms that translate line ends. Delimiters
    // depend on them.
    std::ifstream in(path, std::ios::binary);
    // A missing file is recorded as a failure, but the function goes on and returns an empty
    // string.
    EXPECT_TRUE(in) << "missing fixture " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bytes0to255()
{
    std::string s;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

// ---- bodies sent by real clients -------------------------------------------------------------

struct Captured {
    // The stem of two fixture files: the body itself in .body and the header value that names its
    // boundary in .content-type.
    const char* file;
    Outcome want;
};

// The table below copies this string and the next while it is being built. Objects at namespace
// scope are initialized in the order in which they stand in the file, so both must stay above it.
const std::string snowmanName = "r\xc3\xa9sum\xc3\xa9 \xe2\x98\x83.txt";
const std::string cafeLine = "caf\xc3\xa9\n";

// No row gives a status, so each body must be read to its closing boundary. bin.dat holds each
// byte value once and then "\r\n--\r\n\r\n", which begins like a delimiter, so the reader may not
// treat content as text or end it early. Names such as a%22b.txt are expected with the %22 still
// in them.
const Captured capturedBodies[] = {
    {"curl_basic",
        {{{"title", std::nullopt, "", "Hello world"},
            {"files", "hello.txt", "text/plain", "first line\r\nsecond line\n--not-a-boundary\r\n"},
            {"files", "bin.dat", "application/octet-stream", bytes0to255() + "\r\n--\r\n\r\n"}}}},
    // curl and the browsers write a quote in a filename as %22 and leave it to the server.
    {"curl_names",
        {{{"files", snowmanName, "text/plain", cafeLine}, {"files", "a%22b.txt", "text/plain", "quoted\n"},
            {"files", "path.txt", "text/plain", "first line\r\nsecond line\n--not-a-boundary\r\n"},
            {"empty", std::nullopt, "", ""}}}},
    {"requests_form",
        {{{"title", std::nullopt, "", "Hello world"}, {"note", std::nullopt, "", "two\r\nlines"},
            {"files", snowmanName, "text/plain", cafeLine}, {"files", "a%22b.txt", "", "quoted\n"},
            {"files", "path.txt", "", "first line\r\nsecond line\n"},
            {"files", "C:\\x\\y.txt", "application/octet-stream", "backslashes\n"}}}},
    {"pyemail_form",
        {{{"title", std::nullopt, "text/plain", "Hello world"},
            {"files", snowmanName, "application/octet-stream", "caf\xc3\xa9\r\n"},
            {"files", "a\"b.txt", "application/octet-stream", "quoted\r\n"}}}},
    // Preamble, epilogue, folded header lines and a filename continued over three pieces.
    {"pyemail_mixed",
        {{{"",
            "ein sehr langer Dateiname mit Umlauten \xc3\xa4\xc3\xb6\xc3\xbc und noch mehr Text "
            "damit es umbricht.txt",
            "application/octet-stream", "long name\r\n", "attachment"}}}},
    {"chromium_fetch",
        {{{"title", std::nullopt, "", "Hello world"}, {"files", snowmanName, "text/plain", cafeLine},
            {"files", "a%22b.txt", "application/octet-stream", "quoted\n"},
            {"files", "path.txt", "text/plain", "first line\r\nsecond line\n"},
            {"files", "empty.bin", "application/octet-stream", ""}}}},
    // A form submit sends backslashes unescaped inside the quotes; they stay backslashes.
    {"chromium_form",
        {{{"title", std::nullopt, "", "Hello world"}, {"note", std::nullopt, "", "two\r\nlines"},
            {"files", snowmanName, "text/plain", cafeLine},
            {"files", "C:\\x\\y.txt", "application/octet-stream", "back\\slash\n"}}}},
};

void PrintTo(const Captured& c, std::ostream* os)
{
    *os << c.file;
}

class CapturedBody : public testing::TestWithParam<Captured> { };

// The boundary is taken from the recorded header value, so the header parser and the reader are
// tested together as a request would use them.
TEST_P(CapturedBody, ParsesTheSameUnderEveryFeed)
{
    const Captured& c = GetParam();
    const std::string body = slurp(fixtureDir() + "/" + c.file + ".body");
    const std::optional<std::string> boundary
        = multipartBoundary(slurp(fixtureDir() + "/" + c.file + ".content-type"));
    ASSERT_TRUE(boundary);
    expectSameUnderAllFeeds(body, *boundary, c.want);
}

// Breaks the source at each byte offset in turn. There are only two acceptable results: the
// complete outcome, or ioError with correct parts up to the break.
TEST_P(CapturedBody, SourceFailingAnywhereGivesIoErrorOrTheFullResult)
{
    const Captured& c = GetParam();
    const std::string body = slurp(fixtureDir() + "/" + c.file + ".body");
    const std::string boundary = *multipartBoundary(slurp(fixtureDir() + "/" + c.file + ".content-type"));
    const std::string full = render(c.want);
    // The last value, body.size(), delivers the whole body and fails only where its end would have
    // been reported.
    for (std::size_t failAt = 0; failAt <= body.size(); ++failAt) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{1000}}) {
            const Outcome o = run(body, boundary, {.pieces = {piece}, .failAt = failAt});
            // Possible once the closing boundary was delivered before the break. Then nothing may
            // be missing, and the comparison is with the full rendering.
            if (o.status == PartStatus::end) {
                EXPECT_EQ(render(o), full) << "fail at " << failAt;
                continue;
            }
            ASSERT_EQ(o.status, PartStatus::ioError) << "fail at " << failAt;
            // Parts before the break are whole and right; only the last may be cut short.
            ASSERT_LE(o.parts.size(), c.want.parts.size());
            for (std::size_t i = 0; i < o.parts.size(); ++i) {
                const Part& got = o.parts[i];
                const Part& want = c.want.parts[i];
                EXPECT_EQ(got.name, want.name);
                // A part without a read error must be complete, even though the source failed
                // later on.
                if (got.readError.empty()) {
                    EXPECT_EQ(got.content, want.content) << "fail at " << failAt;
                } else {
                    EXPECT_EQ(got.readError, "io");
                    // Compares only as many characters as were read, so the content has to be a
                    // true beginning of what was expected. Nothing read at all passes too.
                    EXPECT_EQ(want.content.compare(0, got.content.size(), got.content), 0);
                }
            }
        }
    }
}

// Parameterized test names may hold only letters, digits and underscores, and the file stems
// already do.
INSTANTIATE_TEST_SUITE_P(RealClients, CapturedBody, testing::ValuesIn(capturedBodies),
    [](const auto& p) { return std::string(p.param.file); });

// ---- hand-made bodies --------------------------------------------------------------------------

struct Handmade {
    const char* label;
    std::string boundary;
    std::string body;
    Outcome want;
};

// Ends right after "name=", so a row can add a bare token such as a or a quoted string. It has to
// stay above the table that uses it, for the sake of initialization order.
const std::string dispositionPrefix = "Content-Disposition: form-data; name=";

// The final CRLF belongs to the delimiter that must follow and not to the content. With content
// "x" and then "--b--", the part holds just "x". If only "--" follows, the delimiter never
// completes and the content is "x\r\n--".
std::string part(const std::string& name, const std::string& content)
{
    return "--b\r\n" + dispositionPrefix + "\"" + name + "\"\r\n\r\n" + content + "\r\n";
}

// The line end after the first delimiter sets the rules for the whole body. After "--b\n" a CR
// before the next delimiter is content, and "--b\r\n" inside the content is no delimiter. After
// "--b\r\n" a bare LF in front of "--b" starts nothing. Padding after a delimiter may reach 1024
// blanks, while 1025 are malformed. A broken header block yields no part, but parts before it
// stay. Rows with a NUL use the s suffix to keep the bytes after it.
const Handmade handmadeBodies[] = {
    {"empty body", "b", "", {{}, PartStatus::truncated}},
    {"only a preamble", "b", "no boundary here\r\n--bb\r\n", {{}, PartStatus::truncated}},
    {"binary garbage", "b", "\x00\xff\r\n-\r\n--\x01"s, {{}, PartStatus::truncated}},
    {"close only", "b", "--b--", {{}, PartStatus::end}},
    {"first line cut short", "b", "--b", {{}, PartStatus::truncated}},
    {"first line half a close", "b", "--b-", {{}, PartStatus::truncated}},
    {"no closing boundary", "b", "--b\r\n" + dispositionPrefix + "a\r\n\r\nabcdef",
        {{{"a", std::nullopt, "", "abcdef", "form-data", "truncated"}}, PartStatus::truncated}},
    {"ends inside the delimiter", "b", part("a", "x") + "--",
        {{{"a", std::nullopt, "", "x\r\n--", "form-data", "truncated"}}, PartStatus::truncated}},
    // A whole delimiter ends its part, even when the body stops right after it: the part is
    // complete, and the failure is the next part's missing head.
    {"ends right after a delimiter", "b", part("a", "x") + "--b",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::truncated}},
    {"ends after delimiter and blanks", "b", part("a", "x") + "--b  ",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::truncated}},
    {"ends after a delimiter and a dash", "b", part("a", "x") + "--b-",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::truncated}},
    {"ends after a delimiter and CR", "b", part("a", "x") + "--b\r",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::truncated}},
    {"ends after a delimiter line", "b", part("a", "x") + "--b\r\n",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::truncated}},
    {"LF body ends right after a delimiter", "b", "--b\n" + dispositionPrefix + "a\n\nx\n--b",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::truncated}},
    {"ends on what only looks like a delimiter", "b", part("a", "x") + "--bX",
        {{{"a", std::nullopt, "", "x\r\n--bX", "form-data", "truncated"}}, PartStatus::truncated}},
    {"ends inside headers", "b", "--b\r\nContent-Disposition: form-da", {{}, PartStatus::truncated}},
    {"ends before the empty line", "b", "--b\r\n" + dispositionPrefix + "a\r\n", {{}, PartStatus::truncated}},
    {"boundary-like content", "b",
        part("a", "--bX\r\n--bX\r\n--b-x\r\nx--b\r\n\r\n-\r\n--\r\n--b\t!\r\n--b \n\n--b\r\r\n--") + "--b--",
        {{{"a", std::nullopt, "",
            "--bX\r\n--bX\r\n--b-x\r\nx--b\r\n\r\n-\r\n--\r\n--b\t!\r\n--b \n\n--b\r\r\n--"}}}},
    {"delimiter split over every position", "boundary",
        "--boundary\r\n" + dispositionPrefix + "a\r\n\r\n\r\n--boundar\r\n--boundaryX\r\r\n--boundary--",
        {{{"a", std::nullopt, "", "\r\n--boundar\r\n--boundaryX\r"}}}},
    {"transport padding", "b",
        "--b \t \r\n" + dispositionPrefix + "a\r\n\r\nx\r\n--b\t\r\n" + dispositionPrefix
            + "c\r\n\r\ny\r\n--b--",
        {{{"a", std::nullopt, "", "x"}, {"c", std::nullopt, "", "y"}}}},
    {"padding of 1 KiB", "b",
        "--b" + std::string(1024, ' ') + "\r\n\r\nx\r\n--b" + std::string(1024, '\t') + "\r\n\r\ny\r\n--b--",
        {{{"", std::nullopt, "", "x", ""}, {"", std::nullopt, "", "y", ""}}}},
    {"padding over 1 KiB", "b", "--b\r\n\r\nx\r\n--b" + std::string(1025, ' ') + "\r\n\r\ny\r\n--b--",
        {{{"", std::nullopt, "", "x", "", "malformed"}}, PartStatus::malformed}},
    {"first line padding over 1 KiB", "b", "--b" + std::string(1025, ' ') + "\r\n\r\nx\r\n--b--",
        {{}, PartStatus::malformed}},
    {"preamble and epilogue", "b",
        "preamble\r\n--bX\r\nx--b\r\n--b \r\n" + dispositionPrefix
            + "a\r\n\r\nx\r\n--b--\r\nepilogue\r\n--b\r\nnot: read\r\n\r\n",
        {{{"a", std::nullopt, "", "x"}}}},
    {"preamble then LF", "b", "pre\n--b\n" + dispositionPrefix + "a\n\nx\n--b--",
        {{{"a", std::nullopt, "", "x"}}}},
    {"close followed directly by junk", "b", part("a", "x") + "--b--junk", {{{"a", std::nullopt, "", "x"}}}},
    {"close with trailing CRLF", "b", part("a", "x") + "--b--\r\n", {{{"a", std::nullopt, "", "x"}}}},
    {"empty parts", "b", part("a", "") + part("c", "") + "--b--",
        {{{"a", std::nullopt, "", ""}, {"c", std::nullopt, "", ""}}}},
    {"LF only", "b",
        "--b\n" + dispositionPrefix + "a\nContent-Type: text/plain\n\nx\r\ny\n--b\n" + dispositionPrefix
            + "c\n\n\n--b--\n",
        {{{"a", std::nullopt, "text/plain", "x\r\ny"}, {"c", std::nullopt, "", ""}}}},
    {"LF body ignores CRLF-only rules", "b", "--b\n" + dispositionPrefix + "a\n\nx\r\n--b\r\n--b--",
        {{{"a", std::nullopt, "", "x\r\n--b\r"}}}},
    {"CRLF body ignores bare LF delimiters", "b", part("a", "x\n--b\ny\r\n--b\nz") + "--b--",
        {{{"a", std::nullopt, "", "x\n--b\ny\r\n--b\nz"}}}},
    {"no headers at all", "b", "--b\r\n\r\nx\r\n--b--", {{{"", std::nullopt, "", "x", ""}}}},
    {"no Content-Disposition", "b", "--b\r\nContent-Type: text/csv\r\n\r\nx\r\n--b--",
        {{{"", std::nullopt, "text/csv", "x", ""}}}},
    {"header names any case, folded values", "b",
        "--b\r\ncOnTeNt-DiSpOsItIoN: Form-Data;\r\n name=\"a\";\r\n\tfilename=\"f.txt\"\r\nX-Other: 1\r\n "
        "folded\r\nCONTENT-TYPE:text/plain;\r\n charset=utf-8  \r\n\r\nx\r\n--b--",
        {{{"a", "f.txt", "text/plain; charset=utf-8", "x"}}}},
    {"filename* in a real body", "b",
        "--b\r\n" + dispositionPrefix
            + "\"f\"; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\nx\r\n--b--",
        {{{"f", "\xe2\x82\xac rates.txt", "", "x"}}}},
    {"long boundary", std::string(70, '-'),
        "--" + std::string(70, '-') + "\r\n" + dispositionPrefix + "a\r\n\r\n\r\n" + std::string(71, '-')
            + "\r\n--" + std::string(69, '-') + "\r\n--" + std::string(70, '-') + "--",
        {{{"a", std::nullopt, "", "\r\n" + std::string(71, '-') + "\r\n--" + std::string(69, '-')}}}},
    {"empty boundary", "", "--\r\n\r\nx\r\n----", {{}, PartStatus::malformed}},
    {"header line without colon", "b", "--b\r\n" + dispositionPrefix + "a\r\ngarbage\r\n\r\nx\r\n--b--",
        {{}, PartStatus::malformed}},
    {"garbage where headers go", "b", "--b\r\n\x01\x02\x03\r\n\r\n--b--", {{}, PartStatus::malformed}},
    {"empty header name", "b", "--b\r\n: x\r\n\r\n--b--", {{}, PartStatus::malformed}},
    {"blank before colon", "b", "--b\r\nContent-Disposition : form-data\r\n\r\n--b--",
        {{}, PartStatus::malformed}},
    {"fold without a header", "b", "--b\r\n folded\r\n\r\n--b--", {{}, PartStatus::malformed}},
    {"bare CR in a header", "b", "--b\r\nX: a\rb\r\n\r\n--b--", {{}, PartStatus::malformed}},
    {"bare LF in a CRLF header block", "b", "--b\r\nX: a\nY: b\r\n\r\n--b--", {{}, PartStatus::malformed}},
    {"CR in an LF header block", "b", "--b\nX: a\r\n\n--b--", {{}, PartStatus::malformed}},
    {"NUL in a header", "b", "--b\r\nX: a\0b\r\n\r\n--b--"s, {{}, PartStatus::malformed}},
    {"two Content-Dispositions", "b",
        "--b\r\n" + dispositionPrefix + "a\r\n" + dispositionPrefix + "c\r\n\r\nx\r\n--b--",
        {{}, PartStatus::malformed}},
    {"bad second part after a good one", "b", part("a", "x") + "--b\r\nnope\r\n\r\n--b--",
        {{{"a", std::nullopt, "", "x"}}, PartStatus::malformed}},
};

void PrintTo(const Handmade& h, std::ostream* os)
{
    *os << h.label;
}

class HandmadeBody : public testing::TestWithParam<Handmade> { };

TEST_P(HandmadeBody, ParsesTheSameUnderEveryFeed)
{
    const Handmade& h = GetParam();
    expectSameUnderAllFeeds(h.body, h.boundary, h.want);
}

// Turns labels into permitted test names: "close only" becomes close_only. GoogleTest needs the
// names to be unique, so two labels must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Bodies, HandmadeBody, testing::ValuesIn(handmadeBodies), [](const auto& p) {
    std::string n;
    for (char c : std::string(p.param.label))
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

// ---- what Content-Disposition becomes in PartHead ---------------------------------------------

struct HeadCase {
    // The text after "Content-Disposition: ", put into a one-part body by the test.
    std::string disposition;
    PartHead want;
};

void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.disposition;
}

class DispositionHead : public testing::TestWithParam<HeadCase> { };

// Compares four fields of the head. The bodies carry no Content-Type line, so that field is left
// out.
TEST_P(DispositionHead, FillsTheHead)
{
    const HeadCase& c = GetParam();
    const std::string body = "--b\r\nContent-Disposition: " + c.disposition + "\r\n\r\nx\r\n--b--";
    FeedSource src(body);
    MultipartReader reader(src, "b");
    PartHead head;
    ASSERT_EQ(reader.nextPart(head), PartStatus::part);
    EXPECT_EQ(head.disposition, c.want.disposition);
    EXPECT_EQ(head.name, c.want.name);
    EXPECT_EQ(head.hasFilename, c.want.hasFilename);
    EXPECT_EQ(head.filename, c.want.filename);
    // The content "x" was never read. nextPart() has to skip it and still find the closing
    // boundary.
    EXPECT_EQ(reader.nextPart(head), PartStatus::end);
}

// A filename is cut down to its last path segment, with trailing slashes ignored: "dir/sub/" gives
// "sub" and "a//b//" gives "b". Two forms come through without a real segment: "///" gives "/" and
// ".." stays "..". The cut is made after decoding, so %2F separates as well. An empty or
// undecodable filename leaves hasFilename false.
INSTANTIATE_TEST_SUITE_P(Cases, DispositionHead,
    testing::Values(
        HeadCase{"form-data; name=\"f\"; filename=\"a.txt\"", {"form-data", "f", true, "a.txt", ""}},
        HeadCase{"FORM-DATA; NAME=f; FILENAME=a.txt", {"form-data", "f", true, "a.txt", ""}},
        HeadCase{"form-data; name=\"f\"", {"form-data", "f", false, "", ""}},
        HeadCase{"form-data; name=\"f\"; filename=\"\"", {"form-data", "f", false, "", ""}},
        HeadCase{"form-data; filename=\"/etc/passwd\"", {"form-data", "", true, "passwd", ""}},
        HeadCase{"form-data; filename=\"../../up.txt\"", {"form-data", "", true, "up.txt", ""}},
        HeadCase{"form-data; filename=\"dir/sub/\"", {"form-data", "", true, "sub", ""}},
        HeadCase{"form-data; filename=\"a//b//\"", {"form-data", "", true, "b", ""}},
        HeadCase{"form-data; filename=\"///\"", {"form-data", "", true, "/", ""}},
        HeadCase{"form-data; filename=\"..\"", {"form-data", "", true, "..", ""}},
        // Only "/" separates. A backslash escapes only a special character, so the escaped and
        // the bare form of a Windows path read the same.
        HeadCase{"form-data; filename=\"C:\\\\x\\\\y.txt\"", {"form-data", "", true, "C:\\x\\y.txt", ""}},
        HeadCase{"form-data; filename=\"C:\\x\\y.txt\"", {"form-data", "", true, "C:\\x\\y.txt", ""}},
        HeadCase{"form-data; filename=\"a\\\"b.txt\"", {"form-data", "", true, "a\"b.txt", ""}},
        HeadCase{"form-data; filename*=UTF-8''dir%2F%E2%82%AC.txt",
            {"form-data", "", true, "\xe2\x82\xac.txt", ""}},
        HeadCase{
            "form-data; filename*=utf-8''x.txt; filename=\"y.txt\"", {"form-data", "", true, "x.txt", ""}},
        HeadCase{"form-data; filename*=iso-8859-1''%E9.txt; filename=\"e.txt\"",
            {"form-data", "", true, "e.txt", ""}},
        HeadCase{"form-data; filename*=iso-8859-1''%E9.txt", {"form-data", "", false, "", ""}},
        HeadCase{"form-data; filename*=utf-8''", {"form-data", "", false, "", ""}},
        HeadCase{"form-data; filename*0=\"a\"; filename*1=\"/b.txt\"", {"form-data", "", true, "b.txt", ""}},
        // One broken or repeated parameter takes the others with it.
        HeadCase{"form-data; name=\"f\"; filename=\"a.txt", {"form-data", "", false, "", ""}},
        HeadCase{"form-data; name=\"f\"; name=\"g\"; filename=a", {"form-data", "", false, "", ""}},
        HeadCase{"form-data; name=f; filename*=utf-8''%G0", {"form-data", "", false, "", ""}},
        HeadCase{"attachment; filename=r.pdf", {"attachment", "", true, "r.pdf", ""}},
        HeadCase{"; name=f", {"", "", false, "", ""}}));

// ---- reading behaviour -------------------------------------------------------------------------

TEST(MultipartRead, BigCallerBufferIsFilledInOneCall)
{
    const std::string content(200000, 'z');
    const std::string body = part("a", content) + "--b--";
    // With pieces of 1000 bytes, one read() has to go back to the source many times before the
    // caller's buffer is full. The large piece checks that the result is the same when that is not
    // needed.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
        FeedSource src(body, {piece});
        MultipartReader reader(src, "b");
        PartHead head;
        ASSERT_EQ(reader.nextPart(head), PartStatus::part);
        std::vector<char> buf(300000);
        std::error_code ec;
        // Fills the 65536 bytes completely. The next call has room for 300000 but returns the
        // remaining 134464, because it must stop at the delimiter, and the one after that returns
        // 0 without an error.
        EXPECT_EQ(reader.read(std::span<char>(buf.data(), 65536), ec), 65536u);
        EXPECT_EQ(reader.read(buf, ec), content.size() - 65536);
        EXPECT_EQ(reader.read(buf, ec), 0u);
        EXPECT_FALSE(ec);
        EXPECT_EQ(reader.nextPart(head), PartStatus::end);
    }
}

// Makes a part of `size` bytes on the fly, so nothing holds the whole body.
class LargeSource : public BodySource {
public:
    // `size` counts the content alone. The opening delimiter, the header and the closing delimiter
    // are added around it.
    explicit LargeSource(std::size_t size)
        : head_("--b\r\n" + dispositionPrefix + "big\r\n\r\n")
        , tail_("\r\n--b--")
        , size_(size)
    {
    }

    // Works out each byte from its position: first head_, then the repeating content, then tail_.
    // Once pos_ reaches the total it returns 0 with no error set, which means the end of the body.
    std::size_t read(std::span<char> buf, std::error_code&) override
    {
        const std::size_t total = head_.size() + size_ + tail_.size();
        std::size_t n = 0;
        // Stops at whichever comes first, a full buffer or the end of the body, so the last call
        // may return less than was asked for.
        while (n < buf.size() && pos_ < total) {
            if (pos_ < head_.size())
                buf[n] = head_[pos_];
            else if (pos_ < head_.size() + size_)
                buf[n] = "\r\n--b"[(pos_ - head_.size()) % 4]; // never "\r\n--b"
            else
                buf[n] = tail_[pos_ - head_.size() - size_];
            ++n;
            ++pos_;
        }
        return n;
    }
    void interrupt() override { } // never read from two threads here

    // Public so that the test can see how much the reader has taken from the source.
    std::size_t pos_ = 0;

private:
    std::string head_;
    std::string tail_;
    std::size_t size_;
};

TEST(MultipartRead, StreamsWithoutHoldingThePart)
{
    const std::size_t size = std::size_t{16} << 20;
    LargeSource src(size);
    MultipartReader reader(src, "b");
    PartHead head;
    ASSERT_EQ(reader.nextPart(head), PartStatus::part);
    std::vector<char> buf(4096);
    std::error_code ec;
    // One small read is enough to show how far the reader looks ahead, so the position is checked
    // before the rest is read. Its bytes count towards the total compared with the size at the
    // end.
    std::size_t total = reader.read(buf, ec);
    ASSERT_GT(total, 0u);
    // At most a buffer of 256 KiB ahead, nowhere near the part's 16 MiB.
    EXPECT_LT(src.pos_, std::size_t{512} << 10) << "the reader ran ahead of its caller";
    std::size_t n = 0;
    while ((n = reader.read(buf, ec)) > 0)
        total += n;
    EXPECT_FALSE(ec);
    EXPECT_EQ(total, size);
    EXPECT_EQ(reader.nextPart(head), PartStatus::end);
}

// Content made of near-delimiters, read one byte per call, must stay linear.
TEST(MultipartRead, NearDelimitersAndTinyReadsStayLinear)
{
    std::string content;
    // Each round adds 25 bytes: a delimiter that lacks its last letter, then a whole one followed
    // by "-" and CR. The second is only ruled out after the complete boundary has matched, which
    // makes it the costliest kind of false start.
    while (content.size() < (1u << 20))
        content += "\r\n--boundar\r\n--boundary-\r";
    const std::string body
        = "--boundary\r\n" + dispositionPrefix + "a\r\n\r\n" + content + "\r\n--boundary--";
    FeedSource src(body);
    MultipartReader reader(src, "boundary");
    PartHead head;
    ASSERT_EQ(reader.nextPart(head), PartStatus::part);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    char c = 0;
    std::error_code ec;
    // About a million calls. A reader that searched its buffer from the start on each of them
    // would do work in proportion to the square of the size.
    while (reader.read(std::span<char>(&c, 1), ec) == 1)
        got += c;
    // A generous limit, so that a slow machine or an instrumented build passes while quadratic
    // work still stands out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(ec);
    // Not EXPECT_EQ, which would print both megabyte strings on a failure.
    EXPECT_TRUE(got == content);
}

TEST(MultipartRead, EpilogueIsNeverAskedFor)
{
    const std::string body = part("a", "x") + "--b--";
    // Fails on any read past the close: the reader must not make one.
    const Outcome o = run(body + "epilogue", "b", {.failAt = body.size()});
    // The expectation leaves the status at its default, end. A read beyond the closing boundary
    // would have turned it into ioError.
    EXPECT_EQ(render(o), render({{{"a", std::nullopt, "", "x"}}}));
}

TEST(MultipartRead, TruncationAndSourceFailureAreTellApart)
{
    const std::string body = part("a", "0123456789") + "--b--";
    // Five digits into the content, after "01234", so that both readers are inside the part when
    // the bytes run out.
    const std::size_t cut = body.find("0123") + 5;
    // Two readers get the same bytes and differ only in how they stop: this source reports an
    // error at the cut, the other one simply ends there.
    FeedSource broken(body, {}, cut);
    MultipartReader r1(broken, "b");
    FeedSource shortened(std::string_view(body).substr(0, cut));
    MultipartReader r2(shortened, "b");
    for (MultipartReader* r : {&r1, &r2}) {
        PartHead head;
        ASSERT_EQ(r->nextPart(head), PartStatus::part);
        std::vector<char> buf(100);
        std::error_code ec;
        // Reads until nothing more comes. The error arrives with the empty read, so `ec` is to be
        // checked after the loop.
        while (r->read(buf, ec) > 0) { }
        ASSERT_TRUE(ec);
    }
    std::error_code ec;
    std::vector<char> buf(100);
    // The error was already reported inside the loop. Asking again with a fresh error_code must
    // bring the same one back, so a caller that missed it cannot take the part for complete.
    r1.read(buf, ec);
    EXPECT_EQ(ec, std::errc::connection_reset);
    EXPECT_NE(ec, MultipartError::truncated);
    r2.read(buf, ec);
    EXPECT_EQ(ec, MultipartError::truncated);
    EXPECT_EQ(ec.category(), multipartCategory());
    PartHead head;
    // nextPart() keeps to the failure as well, and asking twice does not change the answer.
    EXPECT_EQ(r1.nextPart(head), PartStatus::ioError);
    EXPECT_EQ(r2.nextPart(head), PartStatus::truncated);
    EXPECT_EQ(r2.nextPart(head), PartStatus::truncated);
}

TEST(MultipartRead, ReadOutsideAPartReturnsNothing)
{
    const std::string body = part("a", "x") + "--b--";
    FeedSource src(body);
    MultipartReader reader(src, "b");
    std::vector<char> buf(10);
    std::error_code ec;
    // Before the first nextPart() there is no current part. That counts as empty content and not
    // as an error, and the same holds after the end.
    EXPECT_EQ(reader.read(buf, ec), 0u);
    EXPECT_FALSE(ec);
    PartHead head;
    ASSERT_EQ(reader.nextPart(head), PartStatus::part);
    ASSERT_EQ(reader.nextPart(head), PartStatus::end);
    EXPECT_EQ(reader.read(buf, ec), 0u);
    EXPECT_FALSE(ec);
    // The end is final: a further call reports it again and does not look for more parts.
    EXPECT_EQ(reader.nextPart(head), PartStatus::end);
}

// ---- bounded header blocks and padding --------------------------------------------------------

std::string withHeaderBlock(const std::string& block)
{
    // `block` has to bring the line end of its last header, because the CRLF added here is the
    // empty line that closes the block.
    return "--b\r\n" + block + "\r\nx\r\n--b--";
}

TEST(MultipartLimits, HeaderBlockOf64KiBIsTheLargestAccepted)
{
    const std::string head = dispositionPrefix + "a\r\nX: ";
    // The limit counts the header lines with their line ends but not the empty line after them.
    // `head` has 43 bytes and the final CRLF 2, so 65491 filler characters make exactly 65536.
    const std::size_t fits = 64 * 1024 - head.size() - 2;
    for (std::size_t extra : {0, 1}) {
        const std::string body = withHeaderBlock(head + std::string(fits + extra, 'v') + "\r\n");
        const PartStatus want = extra == 0 ? PartStatus::part : PartStatus::malformed;
        // The limit must fall on the same byte however the source cuts the block.
        for (std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{1} << 20}) {
            FeedSource src(body, {piece});
            MultipartReader reader(src, "b");
            PartHead h;
            EXPECT_EQ(reader.nextPart(h), want) << "extra " << extra << " piece " << piece;
        }
    }
}

TEST(MultipartLimits, AThousandHeaderLinesAreTheMost)
{
    for (std::size_t lines : {1000, 1001}) {
        std::string block = dispositionPrefix + "a\r\n";
        // Starts at 1 because the Content-Disposition line is the first line. Odd rounds add a
        // header and even ones a continuation of it, so folded lines count towards the limit like
        // the others.
        for (std::size_t i = 1; i < lines; ++i)
            block += (i % 2 ? "X: 1\r\n" : " 2\r\n");
        const Outcome o = run(withHeaderBlock(block), "b", {.pieces = {64}});
        EXPECT_EQ(o.status, lines == 1000 ? PartStatus::end : PartStatus::malformed) << lines;
    }
}

TEST(MultipartLimits, EndlessHeaderLineOrPaddingIsMalformed)
{
    // Far beyond both limits, so a reader that waited for the line to end before checking would
    // take in the whole megabyte.
    const std::string endless(1 << 20, 'a');
    const std::string bodies[] = {
        "--b\r\n" + endless,
        "--b\r\n" + dispositionPrefix + "a\r\n\r\nx\r\n--b" + std::string(1 << 20, ' ') + "\r\n--b--",
        "--b" + std::string(1 << 20, '\t') + "\r\n--b--",
    };
    for (const std::string& body : bodies) {
        for (std::size_t piece : {std::size_t{4096}, std::size_t{1} << 20}) {
            FeedSource src(body, {piece});
            MultipartReader reader(src, "b");
            PartHead head;
            PartStatus s = reader.nextPart(head);
            // Only the body with the padding after "x" gets this far, since its first part is
            // sound. The malformed delimiter then shows on the next call.
            if (s == PartStatus::part)
                s = reader.nextPart(head);
            EXPECT_EQ(s, PartStatus::malformed);
            // One buffer of 256 KiB at most, not the whole megabyte.
            EXPECT_LT(src.delivered(), std::size_t{512} << 10) << "read on past its bound";
        }
    }
}

// ---- forEachPart -------------------------------------------------------------------------------

// How much of its part a handler reads.
enum class Consume { all, none, oneByte };

// One walk: the body, the behaviour of the handlers and the log they should leave. The defaults
// stand for handlers that read everything, never stop and include one for fields.
struct EachCase {
    const char* label;
    std::string body;
    std::string want; // the parts as the handlers saw them, then how the walk ended
    Consume consume = Consume::all;
    std::optional<std::size_t> stopAt = {}; // the handler of this part (0 first) stops
    bool skipFields = false; // no field handler
};

const char* endName(PartsEnd e)
{
    switch (e) {
    case PartsEnd::closed: return "closed";
    case PartsEnd::stopped: return "stopped";
    case PartsEnd::failed: return "failed";
    }
    return "?";
}

// Like part(), but with a filename, which makes forEachPart choose the file handler. The final
// CRLF again belongs to the delimiter that follows.
std::string filePart(const std::string& name, const std::string& file, const std::string& content)
{
    return "--b\r\n" + dispositionPrefix + "\"" + name + "\"; filename=\"" + file + "\"\r\n\r\n" + content
        + "\r\n";
}

// Walks `body` with handlers that note each part and read it as `c` says; after a failure, the
// reader's own status.
std::string walk(std::string_view body, const EachCase& c, const std::vector<std::size_t>& pieces,
    std::size_t failAt = never)
{
    FeedSource src(body, pieces, failAt);
    MultipartReader reader(src, "b");
    std::string seen;
    // Shared by both handlers, so stopAt counts the parts that reach a handler, in body order and
    // whatever their kind.
    std::size_t index = 0;
    const auto handler = [&](std::string kind) {
        // `kind` is captured by value because it is a parameter of the outer lambda and gone once
        // that returns. The rest is captured by reference and lives until walk() ends.
        return [&, kind](const PartHead& head) {
            seen += kind + " " + head.name + (head.hasFilename ? "/" + head.filename : "") + ": ";
            std::error_code ec;
            char piece[7];
            const std::size_t most = c.consume == Consume::oneByte ? 1 : sizeof piece;
            // `n` starts at 1 only to let the loop begin. It ends with the first empty read, and
            // with Consume::none it does not run at all.
            for (std::size_t n = 1; c.consume != Consume::none && n > 0;) {
                n = reader.read(std::span(piece, most), ec);
                seen.append(piece, n);
                if (c.consume == Consume::oneByte)
                    break;
            }
            // Noted only if this handler read far enough to meet the error. One that reads nothing
            // logs nothing, and the failure shows only in how the walk ended.
            if (ec)
                seen += " (" + errorName(ec) + ")";
            seen += "\n";
            // Compares the number of this part and then advances it. An empty stopAt is unequal to
            // any number, so such a walk is never stopped.
            return index++ == c.stopAt ? PartStep::stop : PartStep::next;
        };
    };
    // A default-constructed PartHandler is empty, which tells forEachPart to pass over fields
    // without a call.
    const PartsEnd end
        = forEachPart(reader, handler("file"), c.skipFields ? PartHandler() : handler("field"));
    seen += endName(end);
    // PartsEnd only says that the walk failed. The reader repeats its final status on another
    // nextPart(), and that supplies the reason.
    if (end == PartsEnd::failed) {
        PartHead head;
        seen += std::string(" ") + statusName(reader.nextPart(head));
    }
    return seen;
}

// In the rows that stop, the log ends with the part whose handler asked for it, and later parts do
// not appear. With nothing read, unread content is skipped and the next part is still found. A
// body that ends inside a part fails the walk whether or not the handler read it.
const EachCase eachCases[] = {
    {"files and fields in order",
        filePart("f", "a.txt", "alpha") + part("path", "sub") + filePart("f", "b.txt", "") + "--b--",
        "file f/a.txt: alpha\nfield path: sub\nfile f/b.txt: \nclosed"},
    {"handlers that read nothing",
        filePart("f", "a.txt", "alpha") + part("path", "sub") + filePart("f", "b.txt", "beta") + "--b--",
        "file f/a.txt: \nfield path: \nfile f/b.txt: \nclosed", Consume::none},
    {"handlers that read one byte",
        filePart("f", "a.txt", "alpha") + part("path", "sub") + filePart("f", "b.txt", "beta") + "--b--",
        "file f/a.txt: a\nfield path: s\nfile f/b.txt: b\nclosed", Consume::oneByte},
    {"no field handler", part("path", "sub") + filePart("f", "a.txt", "alpha") + part("x", "y") + "--b--",
        "file f/a.txt: alpha\nclosed", Consume::all, std::nullopt, true},
    {"a stop ends the walk",
        filePart("f", "a.txt", "alpha") + part("path", "sub") + filePart("f", "b.txt", "beta") + "--b--",
        "file f/a.txt: alpha\nfield path: sub\nstopped", Consume::all, 1},
    {"a stop at the last part", filePart("f", "a.txt", "alpha") + "--b--", "file f/a.txt: alpha\nstopped",
        Consume::all, 0},
    {"no parts", "--b--", "closed"},
    {"malformed head after a part", filePart("f", "a.txt", "alpha") + "--b\r\nnope\r\n\r\n--b--",
        "file f/a.txt: alpha\nfailed malformed"},
    {"cut short inside a part",
        filePart("f", "a.txt", "alpha") + "--b\r\n" + dispositionPrefix + "p\r\n\r\nsu",
        "file f/a.txt: alpha\nfield p: su (truncated)\nfailed truncated"},
    {"cut short, left unread",
        filePart("f", "a.txt", "alpha") + "--b\r\n" + dispositionPrefix + "p\r\n\r\nsu",
        "file f/a.txt: \nfield p: \nfailed truncated", Consume::none},
    {"not multipart at all", "hello", "failed truncated"},
};

void PrintTo(const EachCase& c, std::ostream* os)
{
    *os << c.label;
}

class EachPart : public testing::TestWithParam<EachCase> { };

// The log must be the same for the uncut body, for single bytes and for one cut at each inner
// position.
TEST_P(EachPart, HandsEachPartToItsHandlerUnderEveryFeed)
{
    const EachCase& c = GetParam();
    ASSERT_EQ(walk(c.body, c, {}), c.want);
    ASSERT_EQ(walk(c.body, c, {1}), c.want) << "one byte at a time";
    for (std::size_t cut = 1; cut < c.body.size(); ++cut)
        ASSERT_EQ(walk(c.body, c, {cut, c.body.size()}), c.want) << "cut at " << cut;
}

TEST_P(EachPart, SourceBreakingOffFailsTheWalk)
{
    const EachCase& c = GetParam();
    // Wherever the source breaks before the walk is done, the walk fails with the source's error,
    // or a handler that read the error stops it as it chose to.
    for (std::size_t failAt = 0; failAt < c.body.size(); ++failAt) {
        const std::string got = walk(c.body, c, {1}, failAt);
        // The walk was over before it reached the break, for instance because a handler stopped it
        // early.
        if (got == c.want)
            continue;
        // The handler chosen by stopAt met the error while reading and still returned stop. That
        // decision stands, so the walk ends as stopped and not as failed.
        const bool stoppedOnIt = c.stopAt && got.ends_with(" (io)\nstopped");
        ASSERT_TRUE(got.ends_with("failed ioError") || stoppedOnIt) << "fail at " << failAt << ":\n" << got;
    }
}

// The labels of this table also have to stay distinct once their blanks and punctuation have
// become underscores.
INSTANTIATE_TEST_SUITE_P(Walks, EachPart, testing::ValuesIn(eachCases), [](const auto& p) {
    std::string n;
    for (char c : std::string(p.param.label))
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

} // namespace
} // namespace harlume::http
