#include "http/multipart.hpp"

#include "http/media_type.hpp"
#include "util/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace harlume::http {

namespace {

constexpr std::size_t maxHeaderBytes = std::size_t{64} * 1024; // header lines with their line ends
// Content is read in pieces of up to this much: a large upload then costs a quarter of the reads
// and writes that pieces of 64 KiB took.
constexpr std::size_t contentPiece = std::size_t{256} * 1024;
constexpr std::size_t maxHeaderLines = 1000;
// Blanks allowed between a boundary and its line end. Bounded so that a client trickling
// blanks cannot make every new byte rescan a long run.
constexpr std::size_t maxPadding = 1024;

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "harlume.multipart"; }
    std::string message(int ev) const override
    {
        switch (static_cast<MultipartError>(ev)) {
        case MultipartError::truncated: return "multipart body ended before its closing boundary";
        case MultipartError::malformed: return "malformed multipart body";
        }
        return "unknown multipart error";
    }
};

std::string lastPathElement(std::string_view v)
{
    while (!v.empty() && v.back() == '/')
        v.remove_suffix(1);
    if (v.empty())
        return "/";
    const std::size_t slash = v.rfind('/');
    return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

enum class Headers { ok, malformed };

// The header fields of one part that the reader looks at, gathered line by line; a folded
// continuation line joins the field it continues.
class PartFields {
public:
    // `line` is one header line without its line end, not empty.
    Headers add(std::string_view line)
    {
        // A stray CR or NUL could make other readers of these bytes see other headers.
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
            return Headers::malformed;
        if (ascii::isBlank(line.front()))
            return continueLast(line);
        return addField(line);
    }

    // Fills what the fields say into `head`.
    void describe(PartHead& head) const
    {
        if (contentType_)
            head.contentType = std::string(ascii::trimBlanks(*contentType_));
        if (!disposition_)
            return;
        const std::optional<MediaType> mt = parseMediaType(*disposition_);
        if (!mt)
            return;
        head.disposition = mt->type;
        if (const std::string* n = mt->param("name"))
            head.name = *n;
        const std::string* f = mt->param("filename");
        if (f != nullptr && !f->empty()) {
            head.hasFilename = true;
            head.filename = lastPathElement(*f);
        }
    }

private:
    enum class Field { none, disposition, contentType, other };

    std::optional<std::string>* slot(Field field)
    {
        switch (field) {
        case Field::disposition: return &disposition_;
        case Field::contentType: return &contentType_;
        case Field::none:
        case Field::other: break;
        }
        return nullptr;
    }

    static Field fieldNamed(std::string_view name)
    {
        if (ascii::equalsIgnoringCase(name, "content-disposition"))
            return Field::disposition;
        if (ascii::equalsIgnoringCase(name, "content-type"))
            return Field::contentType;
        return Field::other;
    }

    Headers continueLast(std::string_view line)
    {
        if (last_ == Field::none)
            return Headers::malformed;
        if (std::optional<std::string>* target = slot(last_)) {
            **target += ' ';
            **target += ascii::trimBlanks(line);
        }
        return Headers::ok;
    }

    Headers addField(std::string_view line)
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return Headers::malformed;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), ascii::isTokenChar))
            return Headers::malformed;
        last_ = fieldNamed(name);
        std::optional<std::string>* target = slot(last_);
        if (target == nullptr)
            return Headers::ok;
        // Two of these would let two readers of the same part disagree about it.
        if (target->has_value())
            return Headers::malformed;
        *target = std::string(ascii::trimBlanks(line.substr(colon + 1)));
        return Headers::ok;
    }

    std::optional<std::string> disposition_;
    std::optional<std::string> contentType_;
    Field last_ = Field::none;
};

// `block` holds complete header lines, each ending in "\n" (or "\r\n" when crlf).
Headers parseHeaderBlock(std::string_view block, bool crlf, PartHead& head)
{
    PartFields fields;
    while (!block.empty()) {
        const std::size_t nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        block.remove_prefix(nl + 1);
        if (crlf)
            line.remove_suffix(1); // the caller checked that it is '\r'
        if (fields.add(line) != Headers::ok)
            return Headers::malformed;
    }
    fields.describe(head);
    return Headers::ok;
}

} // namespace

const std::error_category& multipartCategory()
{
    static const Category category;
    return category;
}

std::error_code make_error_code(MultipartError e)
{
    return {static_cast<int>(e), multipartCategory()};
}

MultipartReader::MultipartReader(BodySource& body, const std::string& boundary)
    : body_(body)
    , delimiter_("\r\n--" + boundary)
    // Room for a whole header block, and for a delimiter plus its line end next to any content.
    , bufSize_(std::max(maxHeaderBytes, contentPiece) + 2 * delimiter_.size() + 64)
{
    // Not zeroed: only bytes read into it are ever looked at.
    buf_ = std::make_unique_for_overwrite<char[]>(bufSize_);
    if (boundary.empty())
        fail(PartStatus::malformed, MultipartError::malformed);
}

void MultipartReader::fail(PartStatus status, std::error_code ec)
{
    state_ = State::failed;
    failure_ = status;
    error_ = ec;
}

MultipartReader::Fill MultipartReader::fill()
{
    if (eof_)
        return Fill::eof;
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        safeEnd_ -= std::min(safeEnd_, begin_);
        begin_ = 0;
    }
    if (end_ == bufSize_) {
        fail(PartStatus::malformed, MultipartError::malformed);
        return Fill::error;
    }
    std::error_code ec;
    const std::span<char> room(buf_.get() + end_, bufSize_ - end_);
    const std::size_t n = body_.read(room, ec);
    if (ec) {
        fail(PartStatus::ioError, ec);
        return Fill::error;
    }
    if (n == 0) {
        eof_ = true;
        return Fill::eof;
    }
    end_ += std::min(n, room.size());
    return Fill::ok;
}

bool MultipartReader::fillBeforeEnd()
{
    const Fill f = fill();
    if (f == Fill::eof)
        fail(PartStatus::truncated, MultipartError::truncated);
    return f == Fill::ok;
}

// Looks at what follows a boundary ending at `pos`. On `next`, `consumed` counts the blanks and
// line end after it. The first boundary line decides between CRLF and LF line ends.
MultipartReader::After MultipartReader::afterDelimiter(std::size_t pos, std::size_t& consumed, Line line)
{
    const char* b = buf_.get();
    if (pos >= end_)
        return After::needMore;
    if (b[pos] == '-') {
        if (pos + 1 >= end_)
            return After::needMore;
        return b[pos + 1] == '-' ? After::close : After::notDelimiter;
    }
    std::size_t i = pos;
    while (i < end_ && ascii::isBlank(b[i]))
        ++i;
    if (i - pos > maxPadding)
        return After::tooMuchPadding;
    if (i >= end_)
        return After::needMore;
    bool crlf = false;
    if (b[i] == '\r') {
        if (i + 1 >= end_)
            return After::needMore;
        if (b[i + 1] != '\n')
            return After::notDelimiter;
        crlf = true;
        i += 2;
    } else if (b[i] == '\n') {
        ++i;
    } else {
        return After::notDelimiter;
    }
    if (line == Line::first) {
        crlf_ = crlf;
    } else if (crlf != crlf_) {
        return After::notDelimiter;
    }
    consumed = i - pos;
    return After::next;
}

// Looks for the first boundary line at begin_, which starts a line of the preamble, whose text
// (without the leading line end) is `line`. On `found`, state_ is headers or closed.
MultipartReader::Start MultipartReader::boundaryAtLineStart(std::string_view line)
{
    const std::size_t avail = end_ - begin_;
    if (std::memcmp(buf_.get() + begin_, line.data(), std::min(avail, line.size())) != 0)
        return Start::elsewhere;
    if (avail < line.size())
        return Start::needMore;
    std::size_t consumed = 0;
    switch (afterDelimiter(begin_ + line.size(), consumed, Line::first)) {
    case After::close: state_ = State::closed; return Start::found;
    case After::next:
        begin_ += line.size() + consumed;
        if (!crlf_)
            delimiter_.erase(0, 1);
        state_ = State::headers;
        return Start::found;
    case After::needMore: return Start::needMore;
    case After::tooMuchPadding: fail(PartStatus::malformed, MultipartError::malformed); return Start::failed;
    case After::notDelimiter: break;
    }
    return Start::elsewhere;
}

bool MultipartReader::findFirstBoundary()
{
    // delimiter_ is still "\r\n--boundary" here.
    const std::string_view line = std::string_view(delimiter_).substr(2);
    const std::string_view needle = std::string_view(delimiter_).substr(1);
    for (;;) {
        if (atLineStart_) {
            switch (boundaryAtLineStart(line)) {
            case Start::found: return true;
            case Start::failed: return false;
            case Start::needMore:
                if (!fillBeforeEnd())
                    return false;
                continue;
            case Start::elsewhere: atLineStart_ = false; break;
            }
        }
        const char* base = buf_.get();
        const void* hit = memmem(base + begin_, end_ - begin_, needle.data(), needle.size());
        if (hit != nullptr) {
            begin_ = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
            atLineStart_ = true;
            continue;
        }
        begin_ = end_ - std::min(end_ - begin_, needle.size() - 1);
        if (!fillBeforeEnd())
            return false;
    }
}

bool MultipartReader::readHeaders(PartHead& head)
{
    std::size_t scanned = 0; // bytes of complete header lines after begin_
    std::size_t searched = 0; // bytes after begin_ known to hold no further line end
    std::size_t lines = 0;
    for (;;) {
        const char* base = buf_.get();
        searched = std::max(searched, scanned);
        const void* nl = std::memchr(base + begin_ + searched, '\n', end_ - begin_ - searched);
        if (nl == nullptr) {
            searched = end_ - begin_;
            // Even a line end in the next byte would leave the block over the limit.
            if (end_ - begin_ > maxHeaderBytes + 2) {
                fail(PartStatus::malformed, MultipartError::malformed);
                return false;
            }
            if (!fillBeforeEnd())
                return false;
            continue;
        }
        const auto lineEnd = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        const std::size_t lineStart = begin_ + scanned;
        std::size_t textEnd = lineEnd;
        if (crlf_) {
            if (textEnd == lineStart || base[textEnd - 1] != '\r') {
                fail(PartStatus::malformed, MultipartError::malformed);
                return false;
            }
            --textEnd;
        }
        if (textEnd == lineStart) {
            const std::string_view block(base + begin_, scanned);
            if (parseHeaderBlock(block, crlf_, head) != Headers::ok) {
                fail(PartStatus::malformed, MultipartError::malformed);
                return false;
            }
            begin_ = lineEnd + 1;
            safeEnd_ = begin_;
            delimAtSafeEnd_ = false;
            state_ = State::content;
            return true;
        }
        scanned = lineEnd + 1 - begin_;
        if (++lines > maxHeaderLines || scanned > maxHeaderBytes) {
            fail(PartStatus::malformed, MultipartError::malformed);
            return false;
        }
    }
}

// With a delimiter at begin_ (== safeEnd_): moves past it to the next part's head or the closing
// boundary, reads more when its line is not whole yet, or takes its first byte as content when it
// turns out not to be a delimiter.
void MultipartReader::passDelimiter()
{
    std::size_t consumed = 0;
    switch (afterDelimiter(begin_ + delimiter_.size(), consumed, Line::later)) {
    case After::close: state_ = State::closed; return;
    case After::next:
        begin_ += delimiter_.size() + consumed;
        state_ = State::headers;
        return;
    case After::tooMuchPadding: fail(PartStatus::malformed, MultipartError::malformed); return;
    case After::needMore:
        if (!eof_) {
            fill(); // more bytes, the body's end, or a failure: settle looks again either way
            return;
        }
        // The body ended on a whole delimiter whose line is unfinished: the part is complete,
        // and the stream broke off before the next one, whose head fails.
        begin_ += delimiter_.size();
        state_ = State::headers;
        return;
    case After::notDelimiter:
        // Its first byte is content; look for a real delimiter after it.
        safeEnd_ = begin_ + 1;
        delimAtSafeEnd_ = false;
        return;
    }
}

// Makes content available at [begin_, safeEnd_), reading more as needed, or leaves the content
// state: at the part's delimiter, at the closing boundary, or on failure.
void MultipartReader::settle()
{
    while (state_ == State::content && begin_ >= safeEnd_) {
        if (delimAtSafeEnd_) {
            passDelimiter();
            continue;
        }
        const char* base = buf_.get();
        const void* hit = memmem(base + begin_, end_ - begin_, delimiter_.data(), delimiter_.size());
        if (hit != nullptr) {
            safeEnd_ = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
            delimAtSafeEnd_ = true;
            continue;
        }
        // The tail may be the start of a delimiter that the next bytes complete; after the
        // body's end nothing can complete it, so a truncated part still yields all it had.
        safeEnd_ = eof_ ? end_ : end_ - std::min(end_ - begin_, delimiter_.size() - 1);
        if (safeEnd_ > begin_)
            continue;
        if (eof_) {
            fail(PartStatus::truncated, MultipartError::truncated);
            return;
        }
        if (fill() == Fill::error)
            return;
    }
}

// Moves content of the current part to `out` (or drops it when out is null) until cap bytes
// are moved or the part ends; leaves state_ at headers/closed when the part ended.
std::size_t MultipartReader::pump(char* out, std::size_t cap)
{
    std::size_t done = 0;
    while (done < cap) {
        settle();
        if (state_ != State::content)
            break;
        const std::size_t n = std::min(safeEnd_ - begin_, cap - done);
        if (out != nullptr)
            std::memcpy(out + done, buf_.get() + begin_, n);
        begin_ += n;
        done += n;
    }
    return done;
}

PartStatus MultipartReader::nextPart(PartHead& head)
{
    head = PartHead{};
    for (;;) {
        switch (state_) {
        case State::preamble: findFirstBoundary(); break;
        case State::content: pump(nullptr, static_cast<std::size_t>(-1)); break;
        case State::headers:
            if (readHeaders(head))
                return PartStatus::part;
            head = PartHead{};
            break;
        case State::closed: return PartStatus::end;
        case State::failed: return failure_;
        }
    }
}

std::size_t MultipartReader::read(std::span<char> buf, std::error_code& ec)
{
    ec.clear();
    if (state_ == State::failed) {
        ec = error_;
        return 0;
    }
    if (state_ != State::content || buf.empty())
        return 0;
    const std::size_t n = pump(buf.data(), buf.size());
    if (n == 0 && state_ == State::failed)
        ec = error_;
    return n;
}

std::span<const char> MultipartReader::readView(std::error_code& ec)
{
    ec.clear();
    if (state_ == State::failed) {
        ec = error_;
        return {};
    }
    if (state_ != State::content)
        return {};
    settle();
    if (state_ != State::content) {
        if (state_ == State::failed)
            ec = error_;
        return {};
    }
    const std::span<const char> view(buf_.get() + begin_, safeEnd_ - begin_);
    begin_ = safeEnd_;
    return view;
}

PartsEnd forEachPart(MultipartReader& reader, const PartHandler& onFile, const PartHandler& onField)
{
    for (;;) {
        PartHead head;
        switch (reader.nextPart(head)) {
        case PartStatus::part: break;
        case PartStatus::end: return PartsEnd::closed;
        case PartStatus::malformed:
        case PartStatus::truncated:
        case PartStatus::ioError: return PartsEnd::failed;
        }
        const PartHandler& handler = head.hasFilename ? onFile : onField;
        if (handler && handler(head) == PartStep::stop)
            return PartsEnd::stopped;
    }
}

} // namespace harlume::http
