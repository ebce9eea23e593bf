// /lanfile/upload: files from a multipart form into a folder of the share. Phase one streams each
// file into a hidden temporary file at the top of the share; only after the whole body has been
// read does phase two choose the target folder and move the files there.
#include "filetransfer/file_moves.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/part_file.hpp"
#include "filetransfer/paths.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "http/reply_forms.hpp"
#include "util/json_writer.hpp"
#include "util/unique_fd.hpp"
#include "util/unique_name.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

#include <vector>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t pathFieldLimit = 4096;

struct ReceivedFile {
    std::string tmp;
    std::string originalName;
};

// The temporary files of one request; whatever is still listed when it goes away is removed.
class TemporaryFiles {
public:
    ~TemporaryFiles() { removeAll(); }
    void add(ReceivedFile s) { items_.push_back(std::move(s)); }
    void removeAll()
    {
        for (const ReceivedFile& s : items_)
            ::unlink(s.tmp.c_str());
        items_.clear();
    }
    // Hands the files over; they are no longer removed.
    std::vector<ReceivedFile> release() { return std::move(items_); }

private:
    std::vector<ReceivedFile> items_;
};

std::string readPathField(http::MultipartReader& reader)
{
    std::string field(pathFieldLimit, '\0');
    std::size_t have = 0;
    while (have < field.size()) {
        std::error_code ec;
        const std::size_t n = reader.read(std::span<char>(field).subspan(have), ec);
        if (ec || n == 0)
            break;
        have += n;
    }
    field.resize(have);
    return std::string(utf8::trimSpace(field));
}

} // namespace

void lanfileUpload(const Context& context, const http::Request& request, http::Reply& reply)
{
    const std::string root = context.state.getRoot();
    if (root.empty()) {
        errorReply(reply, "no shared folder selected", 400);
        return;
    }
    const auto boundary = http::multipartBoundary(request.header("Content-Type"));
    if (!boundary) {
        errorReply(reply, "multipart form required", 400);
        return;
    }

    http::MultipartReader reader(*request.body, *boundary);
    TemporaryFiles files;
    std::string target;
    for (;;) {
        http::PartHead head;
        const http::PartStatus status = reader.nextPart(head);
        if (status == http::PartStatus::end)
            break;
        if (status != http::PartStatus::part) {
            files.removeAll();
            errorReply(reply, "parse failed", 400);
            return;
        }
        if (head.hasFilename) {
            std::string tmp;
            std::error_code ec;
            UniqueFd fd = createFileWithRandomName(root + "/.upload-", {}, 0600, tmp, ec);
            if (!fd) {
                files.removeAll();
                errorReply(reply, "cannot write to target directory", 500);
                return;
            }
            std::int64_t size = 0;
            ec = writePart(reader, fd.get(), size);
            fd.close();
            if (ec) {
                ::unlink(tmp.c_str());
                files.removeAll();
                errorReply(reply, "failed to write to disk", 500);
                return;
            }
            files.add({tmp, head.filename});
        } else if (head.disposition == "form-data" && head.name == "path") {
            target = readPathField(reader);
        }
    }

    const std::vector<ReceivedFile> received = files.release();
    const std::string folder = uploadFolder(root, target);
    for (const ReceivedFile& s : received)
        (void)moveIntoPlace(s.tmp, folder, safeName(s.originalName)); // a file that cannot move stays hidden

    json::Writer w;
    w.beginObject()
        .key("count")
        .value(static_cast<std::int64_t>(received.size()))
        .key("ok")
        .value(true)
        .endObject();
    writeJSON(reply, w);
}

} // namespace harlume::filetransfer
