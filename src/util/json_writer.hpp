// Compact JSON text built token by token, with the escaping every reply uses: HTML-sensitive
// characters and the two JavaScript line separators escaped, and each invalid UTF-8 byte written
// as \ufffd. Keys come out in the order they are written. One writer per reply; not shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::json {

class Writer {
public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view name);
    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(std::int64_t number);
    Writer& value(int number) { return value(static_cast<std::int64_t>(number)); }
    Writer& value(bool flag);
    Writer& null();

    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    // Ends the document with the line feed that every reply carries.
    Writer& lineFeed()
    {
        out_ += '\n';
        return *this;
    }

    // The text written so far.
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();

    std::string out_;
    // One entry per open object or array: whether it already holds an element.
    std::vector<bool> hasElement_;
    bool afterKey_ = false;
};

// Appends `s` as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s);

} // namespace harlume::json
