// libFuzzer target for MultipartReader: one input is a boundary, a feeding pattern and a body.
// The same body is read whole, in pieces, without its contents and with a source that breaks
// off, and the results must agree. Built with clang -fsanitize=fuzzer only; single-threaded.
#include "fuzz_support.hpp"
#include "http/multipart.hpp"
#include "support/feed_source.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace harlume::http;

namespace {

using harlume::test::FeedSource;

// One part as a run saw it: its head, the content gathered over all reads, and the error that
// ended those reads, if one did.
struct Part {
    PartHead head;
    std::string content;
    std::error_code error;
};

// The parts in order, and the status that ended the run, which is never PartStatus::part.
struct Outcome {
    std::vector<Part> parts;
    PartStatus status = PartStatus::end;
};

bool sameHead(const PartHead& a, const PartHead& b)
{
    return a.disposition == b.disposition && a.name == b.name && a.hasFilename == b.hasFilename
        && a.filename == b.filename && a.contentType == b.contentType;
}

bool samePart(const Part& a, const Part& b)
{
    // The error is compared too, so two runs must stop inside the same part for the same reason.
    return sameHead(a.head, b.head) && a.content == b.content && a.error == b.error;
}

// Reads the body through one MultipartReader to its final status and checks the reader's promises
// on the way. With readContent false no content is asked for, so nextPart has to get past it
// unaided. Part errors are recorded rather than checked here, as the caller compares them between
// runs.
Outcome run(std::string_view body, const std::string& boundary, std::vector<std::size_t> pieces,
    std::size_t readSize /* 0: readView */, std::size_t failAt, bool readContent)
{
    FeedSource src(body, std::move(pieces), failAt);
    MultipartReader reader(src, boundary);
    Outcome out;
    std::vector<char> buf(readSize);
    std::size_t total = 0;
    for (std::size_t i = 0;; ++i) {
        // Turns a reader that makes no progress into a failed check instead of an endless loop.
        CHECK(i <= body.size() + 2);
        Part p;
        out.status = reader.nextPart(p.head);
        if (out.status != PartStatus::part)
            break;
        CHECK(p.head.hasFilename == !p.head.filename.empty());
        CHECK(p.head.filename == "/" || p.head.filename.find('/') == std::string::npos);
        for (std::size_t k = 0; readContent; ++k) {
            // Each read before the last yields at least one byte, so more rounds than the body has
            // bytes mean a stuck reader.
            CHECK(k <= body.size() + 2);
            std::span<const char> got;
            if (readSize == 0) {
                got = reader.readView(p.error); // the reader's own buffer, no copy
            } else {
                got = {buf.data(), reader.read(buf, p.error)};
                CHECK(got.size() <= buf.size());
            }
            const std::size_t n = got.size();
            // Bytes and an error never come together: an error arrives with an empty read, so
            // nothing gathered before it is lost.
            CHECK(n == 0 || !p.error);
            if (n == 0)
                break;
            p.content.append(got.data(), n);
            total += n;
            CHECK(total <= body.size());
        }
        // A part whose content failed is kept as well; the next nextPart call then has to report
        // the final status.
        out.parts.push_back(std::move(p));
    }
    // Final states stay final.
    PartHead again;
    CHECK(reader.nextPart(again) == out.status);
    std::error_code ec;
    char one = 0;
    CHECK(reader.read(std::span<char>(&one, 1), ec) == 0);
    // After a plain end, a further read gives no bytes and no error; after any other final status
    // it must give an error.
    CHECK(static_cast<bool>(ec) == (out.status != PartStatus::end));
    CHECK(src.readsAtEnd() <= 1);
    CHECK(src.emptyReads() == 0);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Takes up to n bytes off the front; a short input yields fewer, so every input is usable.
    auto take = [&](std::size_t n) {
        const std::string_view s = in.substr(0, std::min(n, in.size()));
        in.remove_prefix(s.size());
        return s;
    };
    // An exhausted input counts as 0, which leaves valid settings: pieces of 1 byte and a read
    // size of 1.
    auto byte = [&]() -> std::size_t {
        const std::string_view s = take(1);
        return s.empty() ? 0 : static_cast<unsigned char>(s[0]);
    };
    // The length is 0 to 71, and fewer if the input runs out.
    const std::string boundary(take(byte() % 72));
    std::vector<std::size_t> pieces;
    // Sizes run from 1 to 700: bytes 30 and 40 give 1200 % 700 = 500, plus 1 is 501.
    for (int i = 0; i < 3; ++i)
        pieces.push_back(1 + byte() * byte() % 700);
    // From 1 to 65536, never 0, because run takes 0 to mean readView.
    const std::size_t readSize = 1 + byte() * 256 + byte();
    std::size_t failAt = byte() * 256 + byte();
    // Whatever the settings left over, so this must follow the last byte() call.
    const std::string_view body = in;
    failAt = std::min(failAt, body.size()); // so that the broken source does break off

    // The reference run: a 128 KiB buffer and no break-off, hence no ioError below.
    const Outcome whole = run(body, boundary, {}, 1 << 17, SIZE_MAX, true);
    std::size_t total = 0;
    for (const Part& p : whole.parts)
        total += p.content.size();
    CHECK(total <= body.size());
    CHECK(whole.status != PartStatus::ioError);

    const Outcome pieced = run(body, boundary, pieces, readSize, SIZE_MAX, true);
    CHECK(pieced.status == whole.status && pieced.parts.size() == whole.parts.size());
    for (std::size_t i = 0; i < whole.parts.size(); ++i)
        CHECK(samePart(pieced.parts[i], whole.parts[i]));

    const Outcome viewed = run(body, boundary, pieces, 0, SIZE_MAX, true);
    CHECK(viewed.status == whole.status && viewed.parts.size() == whole.parts.size());
    for (std::size_t i = 0; i < whole.parts.size(); ++i)
        CHECK(samePart(viewed.parts[i], whole.parts[i]));

    // One-byte pieces with contents unread, so only heads and the final status can be compared.
    const Outcome skipped = run(body, boundary, {1}, 1, SIZE_MAX, false);
    CHECK(skipped.status == whole.status && skipped.parts.size() == whole.parts.size());
    for (std::size_t i = 0; i < whole.parts.size(); ++i)
        CHECK(sameHead(skipped.parts[i].head, whole.parts[i].head));

    // A source that breaks off gives either the full result or ioError after a true prefix.
    const Outcome broken = run(body, boundary, pieces, readSize, failAt, true);
    // The reader may finish before reaching the break. It can't report truncated, since running
    // out of body here shows up as a source error, not as an end.
    if (broken.status != PartStatus::ioError) {
        CHECK(broken.status == whole.status && whole.status != PartStatus::truncated);
        CHECK(broken.parts.size() == whole.parts.size());
        for (std::size_t i = 0; i < whole.parts.size(); ++i)
            CHECK(samePart(broken.parts[i], whole.parts[i]));
    } else {
        CHECK(broken.parts.size() <= whole.parts.size());
        for (std::size_t i = 0; i < broken.parts.size(); ++i) {
            const Part& b = broken.parts[i];
            const Part& w = whole.parts[i];
            CHECK(sameHead(b.head, w.head));
            CHECK(w.content.compare(0, b.content.size(), b.content) == 0);
            // If a part holds "hello" and the break lets only "hel" through, the part must carry
            // connection_reset; without an error, its content must be complete.
            CHECK(b.error ? b.error == std::errc::connection_reset : b.content == w.content);
        }
    }
    return 0;
}
