// Streaming reader of a multipart/form-data (or multipart/mixed) request body: part heads and
// part contents are pulled one after the other from a BodySource, in bounded memory, and the loop
// that hands each part to its handler. Used by the upload handlers from the request's own thread;
// one reader per request.
#pragma once

#include "http/body_source.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace harlume::http {

// Errors of the reader itself. A BodySource failure is passed on with the source's own code.
enum class MultipartError {
    truncated = 1, // the body ended before the closing boundary
    malformed, // the bytes are not a multipart stream
};
const std::error_category& multipartCategory();
std::error_code make_error_code(MultipartError e);

struct PartHead {
    std::string disposition; // Content-Disposition type, lower-cased ("form-data"); "" when absent
    std::string name; // the name parameter; "" when absent
    bool hasFilename = false; // a non-empty filename parameter was given (after the filename* rule)
    std::string filename; // its last "/"-separated element, trailing "/" ignored ("/" if only
                          // slashes); "" when absent. Not checked any further: sanitise before use.
    std::string contentType; // the part's Content-Type header, "" when absent
};

enum class PartStatus { part, end, malformed, truncated, ioError };

// Bounded memory: a fixed buffer of 256 KiB plus twice the boundary. A part's header block may
// hold up to 64 KiB in up to 1000 lines, and a boundary line up to 1 KiB of blanks before its
// line end; more of either is malformed.
class MultipartReader {
public:
    MultipartReader(BodySource& body, const std::string& boundary);

    // Discards whatever is left of the current part and reads the next part's head.
    // part: `head` filled. end: the closing boundary was read (the epilogue is not read).
    // malformed / truncated / ioError: final, every later call returns the same.
    PartStatus nextPart(PartHead& head);

    // Reads the current part's content into buf; returns 0 with no error at the end of the part
    // (and when there is no current part). A large buf is filled as far as the part and the
    // source allow. On failure returns 0 and sets ec: MultipartError::truncated, or the source's
    // own error; bytes read before a failure are returned first, the failure on the next call.
    std::size_t read(std::span<char> buf, std::error_code& ec);

    // Like read, without the copy: the next piece of the current part's content as a view into
    // the reader's own buffer, valid until the next call on the reader. Empty at the end of the
    // part, or on failure with ec set as read sets it.
    std::span<const char> readView(std::error_code& ec);

    // The body could not be read on: it is malformed, cut short, or its source broke off (the
    // client went away). Final.
    bool failed() const { return state_ == State::failed; }

private:
    enum class State { preamble, headers, content, closed, failed };
    enum class Fill { ok, eof, error };
    enum class After { close, next, notDelimiter, needMore, tooMuchPadding };
    // The first boundary line decides the line ends of the whole body; later ones must match.
    enum class Line { first, later };
    // Whether the preamble line at begin_ is the first boundary line.
    enum class Start { found, elsewhere, needMore, failed };

    Fill fill();
    // Reads more where the body must go on: false when it failed or ended (then truncated).
    bool fillBeforeEnd();
    After afterDelimiter(std::size_t pos, std::size_t& consumed, Line line);
    void fail(PartStatus status, std::error_code ec);
    Start boundaryAtLineStart(std::string_view line);
    bool findFirstBoundary();
    bool readHeaders(PartHead& head);
    void passDelimiter();
    void settle();
    std::size_t pump(char* out, std::size_t cap);

    BodySource& body_;
    std::string delimiter_; // "\r\n--" + boundary, or "\n--" + boundary for LF bodies
    std::unique_ptr<char[]> buf_;
    std::size_t bufSize_ = 0;
    std::size_t begin_ = 0; // unconsumed bytes are [begin_, end_)
    std::size_t end_ = 0;
    std::size_t safeEnd_ = 0; // content: [begin_, safeEnd_) is known not to hold a delimiter
    bool delimAtSafeEnd_ = false;
    bool atLineStart_ = true; // preamble: begin_ starts a line
    bool crlf_ = true;
    bool eof_ = false;
    State state_ = State::preamble;
    PartStatus failure_ = PartStatus::malformed;
    std::error_code error_;
};

// What a part's handler asks of forEachPart.
enum class PartStep { next, stop };

// How forEachPart ended.
enum class PartsEnd {
    closed, // the closing boundary was read
    stopped, // a handler asked to stop; the reader stays in that handler's part
    failed, // the body is malformed, cut short or broke off; reader.nextPart() says which
};

using PartHandler = std::function<PartStep(const PartHead&)>;

// Reads the parts of `reader` in order and hands each to `onFile` when it carries a filename
// (PartHead::hasFilename), else to `onField`; an empty handler skips its parts. A handler reads
// as much of the current part from `reader` as it wants, or none: what it leaves is skipped.
// A handler that has failed returns PartStep::stop and answers for itself.
PartsEnd forEachPart(MultipartReader& reader, const PartHandler& onFile, const PartHandler& onField);

} // namespace harlume::http

template <> struct std::is_error_code_enum<harlume::http::MultipartError> : std::true_type {
};
