// /lanfile/upload: files from a multipart form into a folder of the share. Phase one streams each
// file into a hidden temporary file at the top of the share; only after the whole body has been
// read does phase two choose the target folder and move the files there.
#include "filetransfer/file_moves.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/part_file.hpp"
#include "filetransfer/paths.hpp"
#include "http/multipart.hpp"
#include "http/reply_forms.hpp"
#include "util/files.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

#include <optional>
#include <vector>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t pathFieldLimit = 4096;

struct ReceivedFile {
    TempFile file; // removed unless it reaches its place
    std::string originalName;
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
    std::optional<http::MultipartReader> reader = openMultipartForm(request, reply);
    if (!reader)
        return;

    std::vector<ReceivedFile> received;
    // The files go before the answer, so that a client that has it finds them gone.
    const auto fail = [&](std::string_view message, unsigned status) {
        received.clear();
        errorReply(reply, message, status);
    };
    const auto failOnFile = [&](const http::PartHead& head, const Error& why, std::string_view message) {
        if (!reader->failed()) // a client that went away is not the server's to log
            logOneLine("[harlume] upload: cannot receive " + head.filename + ": " + why.describe());
        fail(message, 500);
        return http::PartStep::stop;
    };
    const auto onFile = [&](const http::PartHead& head) {
        Result<TempFile> file = TempFile::create(root + "/.upload-", {}, 0600);
        if (!file)
            return failOnFile(head, file.error(), "cannot write to target directory");
        received.push_back({std::move(file).value(), head.filename});
        TempFile& part = received.back().file;
        std::int64_t size = 0;
        if (Status written = writePart(*reader, part.fd(), size); !written)
            return failOnFile(head, written.error(), "failed to write to disk");
        (void)part.close(); // a failure to close is ignored, as for every other written file
        return http::PartStep::next;
    };
    std::string target;
    const auto onField = [&](const http::PartHead& head) {
        if (head.disposition == "form-data" && head.name == "path")
            target = readPathField(*reader);
        return http::PartStep::next;
    };
    switch (http::forEachPart(*reader, onFile, onField)) {
    case http::PartsEnd::closed: break;
    case http::PartsEnd::stopped: return;
    case http::PartsEnd::failed: fail("parse failed", 400); return;
    }

    const std::string folder = uploadFolder(root, target);
    for (ReceivedFile& s : received) {
        // Every file is kept from here on: one that cannot move stays hidden where it is.
        const std::string tmp = s.file.keep();
        if (Status moved = moveIntoPlace(tmp, folder, safeName(s.originalName)); !moved)
            logOneLine("[harlume] upload: " + s.originalName + " stays hidden as " + tmp + ": "
                + moved.error().describe());
    }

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
