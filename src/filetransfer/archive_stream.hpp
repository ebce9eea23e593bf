// A zip archive of folders and files of the share, built and handed on as it goes: entries stored,
// what the listing shows and nothing else (dot-names, links and special files left out), folders
// walked without ever following a symbolic link. Memory stays flat: one buffer, one open folder per
// level, and the central directory. Used by the archive endpoint on its request's thread.
#pragma once

#include "util/zip_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::filetransfer {

class ArchiveStream {
public:
    // Where the archive goes, in pieces of up to a mebibyte. False when nothing more can go.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual bool bytes(std::string_view piece) = 0;
    };

    enum class End {
        going, // every piece was taken so far
        sinkFailed, // the sink refused a piece
        fileChanged, // a file's size changed while it was read: the archive would be wrong
    };

    explicit ArchiveStream(Sink& sink);

    // Adds the entry `name` of the open folder `dirfd` as `archiveName` ("Album/a.jpg"): a regular
    // file, or a folder with everything below it; anything else is left out, as is a file that
    // cannot be opened. False once the stream has ended; `end()` says why.
    bool add(int dirfd, const std::string& name, const std::string& archiveName);
    // Adds the open folder `folder` itself as `archiveName` and everything below it.
    bool addFolder(int folder, const std::string& archiveName);
    // Writes the central directory and the end records, and hands on what is left.
    bool finish();

    End end() const { return end_; }

private:
    bool addFile(int dirfd, const std::string& name, const std::string& archiveName);
    bool walk(int folder, const std::string& prefix);
    bool put(std::string_view bytes);
    bool flush();

    Sink& sink_;
    zip::StoreWriter writer_;
    std::vector<char> buffer_; // the archive's bytes, files' contents included, gathered
    std::size_t used_ = 0;
    End end_ = End::going;
};

} // namespace harlume::filetransfer
