#include "filetransfer/poll_request.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

#include <boost/json/stream_parser.hpp>

namespace harlume::filetransfer {

namespace {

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
        if (ascii::equalsIgnoringCase(key, "id"))
            field = &out.id;
        else if (ascii::equalsIgnoringCase(key, "name"))
            field = &out.name;
        if (field == nullptr)
            continue;
        if (const auto* text = member.value().if_string())
            *field = utf8::sanitize(std::string_view(text->data(), text->size()));
    }
    return out;
}

// The value of four hex digits; -1 when one is not a hex digit.
int hex4(std::string_view s)
{
    int value = 0;
    for (const char c : s) {
        const int digit = ascii::hexDigitValue(c);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The JSON grammar allows the \u escape of a UTF-16 surrogate that has no partner, and such an
// escape decodes to U+FFFD; Boost.JSON refuses the whole text instead. This rewrites each of them
// to \ufffd before the parser sees it. The rewrite keeps the length, so the byte limit counts the
// same; an escape is held back, across pieces too, until it is known whether it pairs.
class LoneSurrogates {
public:
    void pass(std::string_view in, std::string& out)
    {
        std::string again; // bytes that a replaced surrogate held back, to be taken anew first
        for (const char c : in) {
            step(c, out, again);
            while (!again.empty()) {
                const char next = again.front();
                again.erase(0, 1);
                step(next, out, again);
            }
        }
    }
    bool holding() const { return !held_.empty(); }

private:
    void step(char c, std::string& out, std::string& again)
    {
        if (held_.empty()) {
            if (c == '"')
                inString_ = !inString_;
            if (inString_ && c == '\\')
                held_ = c;
            else
                out += c;
            return;
        }
        held_ += c;
        const std::size_t n = held_.size();
        if (n == 2 && c != 'u')
            return release(out); // an escape of one character
        if (n < 6)
            return;
        if (n == 6) {
            const int unit = hex4(std::string_view(held_).substr(2));
            if (unit < 0xD800 || unit > 0xDFFF)
                return release(out); // a plain character, or bad hex digits for the parser to refuse
            if (unit >= 0xDC00)
                return replaceFirst(out, again); // a trailing surrogate with nothing before it
            return; // a leading surrogate: it pairs only with a trailing one right behind it
        }
        if ((n == 7 && c != '\\') || (n == 8 && c != 'u'))
            return replaceFirst(out, again);
        if (n < 12)
            return;
        const int unit = hex4(std::string_view(held_).substr(8));
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return release(out);
        replaceFirst(out, again);
    }

    void release(std::string& out)
    {
        out += held_;
        held_.clear();
    }

    // Writes \ufffd for the held surrogate's six bytes and gives back what followed them, to be
    // taken anew ahead of `again`.
    void replaceFirst(std::string& out, std::string& again)
    {
        again.insert(0, held_, 6);
        held_.clear();
        out += "\\ufffd";
    }

    bool inString_ = false;
    std::string held_; // a backslash and what followed it, while undecided
};

} // namespace

struct PollBodyDecoder::Impl {
    boost::json::stream_parser parser{{}, parseOptions()};
    LoneSurrogates surrogates;
    std::string passed;
    std::size_t taken = 0;
    bool failed = false;
    bool started = false;
};

PollBodyDecoder::PollBodyDecoder()
    : impl_(std::make_unique<Impl>())
{
}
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
    s.passed.clear();
    s.surrogates.pass(piece, s.passed);
    boost::system::error_code ec;
    s.parser.write_some(s.passed.data(), s.passed.size(), ec);
    if (ec) {
        s.failed = true;
        return false;
    }
    return !s.parser.done() && s.taken < pollBodyLimit;
}

PollRequest PollBodyDecoder::finish()
{
    Impl& s = *impl_;
    // Bytes still held back mean the input ended inside a string, unless they came after the
    // complete first value, which is all that counts.
    if (s.failed || !s.started || (!s.parser.done() && s.surrogates.holding()))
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
