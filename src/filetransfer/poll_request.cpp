#include "filetransfer/poll_request.hpp"

#include "util/utf8.hpp"

#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cctype>

namespace harlume::filetransfer {

namespace {

bool sameLetters(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

boost::json::parse_options parseOptions()
{
    boost::json::parse_options options;
    options.max_depth = 10000;
    // Invalid bytes in strings become U+FFFD later instead of spoiling the whole poll.
    options.allow_invalid_utf8 = true;
    return options;
}

// Members are matched to a field by exact name, else without regard to letter case; a member
// whose value is not a string leaves the field as it was; of a repeated member, the last counts.
PollRequest fromValue(const boost::json::value& value)
{
    PollRequest out;
    const auto* object = value.if_object();
    if (object == nullptr)
        return out;
    for (const auto& member : *object) {
        const std::string_view key(member.key().data(), member.key().size());
        std::string* field = nullptr;
        if (sameLetters(key, "id"))
            field = &out.ID;
        else if (sameLetters(key, "name"))
            field = &out.Name;
        if (field == nullptr)
            continue;
        if (const auto* text = member.value().if_string())
            *field = utf8::sanitize(std::string_view(text->data(), text->size()));
    }
    return out;
}

} // namespace

struct PollBodyDecoder::Impl {
    boost::json::stream_parser parser{{}, parseOptions()};
    std::size_t taken = 0;
    bool failed = false;
    bool started = false;
};

PollBodyDecoder::PollBodyDecoder() : impl_(std::make_unique<Impl>()) {}
PollBodyDecoder::~PollBodyDecoder() = default;

bool PollBodyDecoder::feed(std::string_view piece)
{
    Impl& s = *impl_;
    if (s.failed || s.parser.done() || s.taken >= pollBodyLimit)
        return false;
    piece = piece.substr(0, pollBodyLimit - s.taken);
    s.taken += piece.size();
    // Leading white space is not a value yet; the parser would otherwise see it as complete input.
    if (!s.started) {
        const std::size_t first = piece.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos)
            return s.taken < pollBodyLimit;
        piece.remove_prefix(first);
        s.started = true;
    }
    boost::system::error_code ec;
    s.parser.write_some(piece.data(), piece.size(), ec);
    if (ec) {
        s.failed = true;
        return false;
    }
    return !s.parser.done() && s.taken < pollBodyLimit;
}

PollRequest PollBodyDecoder::finish()
{
    Impl& s = *impl_;
    if (s.failed || !s.started)
        return {};
    boost::system::error_code ec;
    // A number at the very end of the input is only complete once the input is known to end.
    // A value that is already complete must not be finished again: the parser would then count
    // the bytes it left unread after the value as an unfinished second value.
    if (!s.parser.done())
        s.parser.finish(ec);
    if (ec || !s.parser.done())
        return {};
    return fromValue(s.parser.release());
}

PollRequest decodePollBody(std::string_view body)
{
    PollBodyDecoder decoder;
    decoder.feed(body);
    return decoder.finish();
}

} // namespace harlume::filetransfer
