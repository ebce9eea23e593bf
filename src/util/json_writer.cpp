/*
 * Builds JSON text by appending to one string. Each key or value first calls separate(), which
 * decides on the comma from two pieces of state: hasElement_, one flag per open object or array,
 * and afterKey_, set between a key and its value. Nesting is not checked, so the caller must pair
 * begin and end calls and give a key before each value in an object.
 */
#include "util/json_writer.hpp"

#include "util/utf8.hpp"

namespace harlume::json {

namespace {

constexpr bool isPlain(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

} // namespace

void appendString(std::string& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of plain ASCII in one go; most names are nothing else.
        std::size_t plain = i;
        while (plain < s.size() && isPlain(static_cast<unsigned char>(s[plain])))
            ++plain;
        if (plain > i) {
            out.append(s.substr(i, plain - i));
            i = plain;
            if (i == s.size())
                break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            // Markup characters are escaped so that the text can stand inside an HTML page without
            // opening or closing a tag.
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(s.substr(i));
        // A size of 1 marks a byte that is no valid UTF-8; a real U+FFFD takes three bytes and is
        // copied as it is.
        if (d.rune == utf8::replacement && d.size == 1)
            out += "\\ufffd";
        else if (d.rune == 0x2028)
            out += "\\u2028";
        else if (d.rune == 0x2029)
            out += "\\u2029";
        else
            out.append(s.substr(i, d.size));
        i += d.size;
    }
    out += '"';
}

void Writer::separate()
{
    // In {"a":1,"b":2} the first key finds the flag false and writes no comma, the value 1 only
    // clears afterKey_, and the second key finds true and writes one.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!hasElement_.empty()) {
        if (hasElement_.back())
            out_ += ',';
        hasElement_.back() = true;
    }
}

Writer& Writer::beginObject()
{
    separate();
    out_ += '{';
    // The new level starts without elements; separate() has already marked this object as an
    // element of the level outside.
    hasElement_.push_back(false);
    return *this;
}

Writer& Writer::endObject()
{
    out_ += '}';
    if (!hasElement_.empty())
        hasElement_.pop_back();
    return *this;
}

Writer& Writer::beginArray()
{
    separate();
    out_ += '[';
    hasElement_.push_back(false);
    return *this;
}

Writer& Writer::endArray()
{
    out_ += ']';
    if (!hasElement_.empty())
        hasElement_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name)
{
    separate();
    appendString(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text)
{
    separate();
    appendString(out_, text);
    return *this;
}

Writer& Writer::value(std::int64_t number)
{
    separate();
    // Readers that hold numbers as doubles lose exactness beyond 2^53.
    out_ += std::to_string(number);
    return *this;
}

Writer& Writer::value(bool flag)
{
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

Writer& Writer::null()
{
    separate();
    out_ += "null";
    return *this;
}

} // namespace harlume::json
