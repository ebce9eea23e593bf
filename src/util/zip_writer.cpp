/*
 * Builds the bookkeeping bytes of a ZIP archive whose files are stored uncompressed; the caller
 * supplies the file contents itself. For each entry beginEntry returns the local header; a file's
 * contents come next, and endFile then returns the descriptor with the CRC. finish returns the
 * central directory and the end records, which come last. offset_ follows the position in the
 * archive, so all pieces must go out complete and in this order, and each file must be ended
 * before the next entry begins.
 */
#include "util/zip_writer.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <utility>

namespace harlume::zip {

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t endSignature = 0x06054b50;

constexpr std::uint16_t sizesFollow = 1 << 3; // CRC and sizes in a data descriptor
constexpr std::uint16_t utf8Names = 1 << 11;
constexpr std::uint16_t plainVersion = 20;
constexpr std::uint16_t zip64Version = 45;
// The high byte 3 stands for Unix and tells readers to look for a file mode in the upper half of
// the external attributes.
constexpr std::uint16_t madeByUnix = (3 << 8) | zip64Version;
constexpr std::uint16_t zip64ExtraId = 0x0001;
constexpr std::uint32_t dosFolderAttribute = 0x10;
constexpr std::uint32_t unixFolder = 0040000;
constexpr std::uint32_t unixFile = 0100000;
constexpr std::size_t centralBlock = 1 << 20;

// Low byte first, whatever the host's byte order; through put32, localSignature goes out as 50 4b
// 03 04.
void put16(std::string& out, std::uint64_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

void put64(std::string& out, std::uint64_t v)
{
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}

// In a 32-bit field, max32 is the marker that sends the reader to the zip64 field for the real
// value.
std::uint64_t capped32(std::uint64_t v)
{
    return std::min(v, max32);
}

// A file of 4 GiB or more: its sizes live in zip64 fields, its descriptor has 8-byte sizes.
bool needsZip64(EntryKind kind, std::uint64_t size)
{
    // A size equal to max32 counts too, as it would read as the marker. Header, descriptor and
    // central record all ask here, so their layouts agree.
    return kind == EntryKind::file && size >= max32;
}

std::uint16_t flagsFor(EntryKind kind, std::string_view name)
{
    std::uint16_t flags = kind == EntryKind::file ? sizesFollow : 0;
    // Names that are not UTF-8 are left unflagged: readers then take them as they are.
    if (utf8::isValid(name))
        flags |= utf8Names;
    return flags;
}

} // namespace

DosTime dosTime(int year, int month, int day, int hour, int minute, int second)
{
    if (year < 1980)
        return {};
    if (year > 2107)
        return {static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29),
            static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
    DosTime t;
    // Seconds are kept in steps of two, with a leap second held to 59: 16:47:02 gives 16 << 11 |
    // 47 << 5 | 1 = 34273.
    t.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (std::min(second, 59) / 2));
    // The year is counted from 1980 in seven bits, hence the limit of 2107: 2026-12-15 gives 46 <<
    // 9 | 12 << 5 | 15 = 23951.
    t.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    return t;
}

std::string StoreWriter::beginEntry(const Entry& entry)
{
    current_.name.assign(entry.name);
    // Readers know a folder by its trailing slash; it is added before the name's length is
    // written.
    if (entry.kind == EntryKind::folder && !current_.name.ends_with('/'))
        current_.name += '/';
    current_.kind = entry.kind;
    current_.size = entry.kind == EntryKind::file ? entry.size : 0;
    current_.mode = entry.mode;
    current_.modified = entry.modified;
    // Taken before offset_ moves on, since the central record must point at the start of this
    // header.
    current_.headerOffset = offset_;
    current_.open = entry.kind == EntryKind::file;

    const bool zip64 = needsZip64(entry.kind, current_.size);
    std::string out;
    out.reserve(30 + current_.name.size() + 20);
    put32(out, localSignature);
    put16(out, zip64 ? zip64Version : plainVersion);
    put16(out, flagsFor(entry.kind, current_.name));
    put16(out, 0); // stored
    put16(out, current_.modified.time);
    put16(out, current_.modified.date);
    put32(out, 0); // CRC: in the descriptor (a folder's is 0)
    put32(out, zip64 ? max32 : 0);
    put32(out, zip64 ? max32 : 0);
    put16(out, current_.name.size());
    // The extra field's 20 bytes: 2 for the id, 2 for the length and two sizes of 8.
    put16(out, zip64 ? 20 : 0);
    out += current_.name;
    if (zip64) {
        // The real sizes follow in the descriptor, as bit 3 says.
        put16(out, zip64ExtraId);
        put16(out, 16);
        put64(out, 0);
        put64(out, 0);
    }
    offset_ += out.size();
    ++entries_;
    // A folder has no contents or descriptor, so its central record is made at once; a file's
    // waits for the CRC in endFile.
    if (entry.kind == EntryKind::folder)
        addCentralRecord(current_, 0);
    return out;
}

std::string StoreWriter::endFile(std::uint32_t crc)
{
    // A folder or a repeated call stops here, so no entry gets a second central record.
    if (!current_.open)
        return {};
    current_.open = false;
    const bool zip64 = needsZip64(current_.kind, current_.size);
    std::string out;
    put32(out, descriptorSignature);
    put32(out, crc);
    if (zip64) {
        put64(out, current_.size);
        put64(out, current_.size);
    } else {
        put32(out, current_.size);
        put32(out, current_.size);
    }
    // Counts the size declared in beginEntry: unless exactly that many bytes were sent, every
    // later offset is wrong.
    offset_ += current_.size + out.size();
    addCentralRecord(current_, crc);
    return out;
}

void StoreWriter::addCentralRecord(const Pending& entry, std::uint32_t crc)
{
    const bool bigSize = needsZip64(entry.kind, entry.size);
    const bool farOffset = entry.headerOffset >= max32;
    std::string extra;
    // The extra field holds only values whose 32-bit field carries the marker, sizes before
    // offset. A small file that starts past 4 GiB gets length 8, a big one there 24.
    if (bigSize || farOffset) {
        const auto length = static_cast<std::uint16_t>((bigSize ? 16 : 0) + (farOffset ? 8 : 0));
        put16(extra, zip64ExtraId);
        put16(extra, length);
        if (bigSize) {
            put64(extra, entry.size);
            put64(extra, entry.size);
        }
        if (farOffset)
            put64(extra, entry.headerOffset);
    }
    const bool folder = entry.kind == EntryKind::folder;
    const std::uint32_t mode = (entry.mode & 07777) | (folder ? unixFolder : unixFile);

    // 46 is the fixed part of a record. Opening a new block when the record does not fit spares
    // copying the directory as it grows, and keeps each record whole within one block.
    if (central_.empty() || central_.back().size() + 46 + entry.name.size() + extra.size() > centralBlock) {
        central_.emplace_back();
        central_.back().reserve(centralBlock);
    }
    std::string& out = central_.back();
    const std::size_t before = out.size();
    put32(out, centralSignature);
    put16(out, madeByUnix);
    put16(out, bigSize || farOffset ? zip64Version : plainVersion);
    put16(out, flagsFor(entry.kind, entry.name));
    put16(out, 0);
    put16(out, entry.modified.time);
    put16(out, entry.modified.date);
    put32(out, crc);
    put32(out, capped32(entry.size));
    put32(out, capped32(entry.size));
    put16(out, entry.name.size());
    put16(out, extra.size());
    put16(out, 0); // comment
    put16(out, 0); // disk
    put16(out, 0); // internal attributes
    // The Unix type and mode fill the upper half: a folder with mode 0755 gives 0x41ED0010.
    put32(out, (static_cast<std::uint64_t>(mode) << 16) | (folder ? dosFolderAttribute : 0));
    put32(out, capped32(entry.headerOffset));
    out += entry.name;
    out += extra;
    centralSize_ += out.size() - before;
}

std::vector<std::string> StoreWriter::finish()
{
    const std::uint64_t centralOffset = offset_;
    std::string end;
    // One value at its limit is enough, and the limit itself counts because it is the marker in
    // the short end record.
    const bool zip64 = entries_ >= max16 || centralSize_ >= max32 || centralOffset >= max32;
    if (zip64) {
        const std::uint64_t recordOffset = centralOffset + centralSize_;
        put32(end, zip64EndSignature);
        put64(end, 44); // the size of the rest of this record
        put16(end, madeByUnix);
        put16(end, zip64Version);
        put32(end, 0);
        put32(end, 0);
        put64(end, entries_);
        put64(end, entries_);
        put64(end, centralSize_);
        put64(end, centralOffset);
        put32(end, zip64LocatorSignature);
        put32(end, 0);
        // The locator leads readers back from the end of the archive to the zip64 record, which
        // sits right after the central directory.
        put64(end, recordOffset);
        put32(end, 1);
    }
    put32(end, endSignature);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::min(entries_, max16));
    put16(end, std::min(entries_, max16));
    put32(end, capped32(centralSize_));
    put32(end, capped32(centralOffset));
    put16(end, 0); // comment
    offset_ += centralSize_ + end.size();
    // The blocks are moved out in directory order, with the end records after them.
    std::vector<std::string> out = std::exchange(central_, {});
    out.push_back(std::move(end));
    return out;
}

} // namespace harlume::zip
