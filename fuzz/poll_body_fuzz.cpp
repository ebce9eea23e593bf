// Fuzz target for the poll body decoder: a body fed in pieces of any sizes decodes as the same
// body fed whole, nothing after the first object or past the size limit matters, decoded fields
// are valid UTF-8, and the poll's trimming and cutting leave a device id of at most 64 and a
// device name of at most 40 characters.
// Input: a padding byte (lead blanks that carry the body up to the size limit), three piece
// sizes, then the body.
#include "filetransfer/poll_request.hpp"
#include "fuzz_support.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace harlume::fuzz;

using namespace harlume;
using filetransfer::PollBodyDecoder;
using filetransfer::PollRequest;

std::size_t codePoints(std::string_view s)
{
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool endsTrimmed(std::string_view s)
{
    return s.empty()
        || (!utf8::isWhiteSpace(utf8::decode(s).rune) && !utf8::isWhiteSpace(utf8::decodeLast(s).rune));
}

// As the poll handler reads a body: piece by piece until the decoder wants no more.
PollRequest feedInPieces(std::string_view body, const std::vector<std::size_t>& pieces)
{
    PollBodyDecoder decoder;
    const std::size_t total = body.size();
    for (std::size_t i = 0; !body.empty(); ++i) {
        CHECK(i <= total);
        const std::string_view piece = body.substr(0, pieces[i % pieces.size()]);
        body.remove_prefix(piece.size());
        if (!decoder.feed(piece))
            break;
    }
    return decoder.finish();
}

void checkField(const std::string& field, std::size_t limit)
{
    CHECK(validUtf8(field));
    const std::string_view trimmed = utf8::trimSpace(field);
    CHECK(endsTrimmed(trimmed));
    const std::string_view cut = utf8::cutRunes(trimmed, limit);
    CHECK(trimmed.starts_with(cut) && validUtf8(cut));
    CHECK(codePoints(cut) == std::min(codePoints(trimmed), limit));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    // Half the inputs stand right at the 64 KiB limit, however short they are.
    const std::size_t pad = data[0] < 128 ? 0 : filetransfer::pollBodyLimit - 8 * std::size_t{data[0] - 128u};
    const std::vector<std::size_t> pieces
        = {1 + std::size_t{data[1]} * data[1], 1 + std::size_t{data[2]}, 1 + std::size_t{data[3]} * 97};
    std::string body(pad, data[0] % 2 == 0 ? ' ' : '\n');
    body.append(reinterpret_cast<const char*>(data) + 4, size - 4);

    const PollRequest whole = filetransfer::decodePollBody(body);
    const PollRequest pieced = feedInPieces(body, pieces);
    CHECK(pieced.id == whole.id && pieced.name == whole.name);
    if (pad == 0 && size - 4 <= 4096) {
        const PollRequest bytewise = feedInPieces(body, {1});
        CHECK(bytewise.id == whole.id && bytewise.name == whole.name);
    }

    // Whatever follows a complete first object is not read: the body cut right behind the
    // object decodes the same. (Only an object decodes to something; the first few "}" will do.)
    std::size_t closing = pad;
    for (int i = 0; i < 4; ++i) {
        closing = body.find('}', closing);
        if (closing == std::string::npos)
            break;
        ++closing;
        const PollRequest prefix = filetransfer::decodePollBody(std::string_view(body).substr(0, closing));
        if (!prefix.id.empty() || !prefix.name.empty())
            CHECK(prefix.id == whole.id && prefix.name == whole.name);
    }

    // Nothing past the limit is read: cutting the body there changes nothing.
    if (body.size() > filetransfer::pollBodyLimit) {
        const PollRequest cut
            = filetransfer::decodePollBody(std::string_view(body).substr(0, filetransfer::pollBodyLimit));
        CHECK(cut.id == whole.id && cut.name == whole.name);
    }

    checkField(whole.id, 64);
    checkField(whole.name, 40);
    return 0;
}
