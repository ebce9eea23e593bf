// The bytes of a zip archive whose entries are stored (not compressed), for a caller that streams
// the archive as it goes: local headers, data descriptors, and at the end the central directory
// with the end records, zip64 only where a size, an offset or the entry count needs it. Pure: no
// I/O. One writer per archive, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::zip {

enum class EntryKind { file, folder };

// A date and time in the archive's MS-DOS form (local time, two-second steps, 1980 to 2107).
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1; // 1980-01-01
};

// The DOS form of a broken-down local time; years before 1980 give 1980-01-01 00:00, years after
// 2107 the last day of 2107.
DosTime dosTime(int year, int month, int day, int hour, int minute, int second);

struct Entry {
    std::string_view name; // "/"-separated, relative; a folder's gets its trailing "/" here
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0; // a file's length, known before its bytes
    std::uint32_t mode = 0; // Unix permission bits
    DosTime modified;
};

// Above these, a field holds its all-ones marker and the value moves to a zip64 record.
inline constexpr std::uint64_t max32 = 0xFFFFFFFF;
inline constexpr std::uint64_t max16 = 0xFFFF;

class StoreWriter {
public:
    // The local header that opens `entry` at the current offset. A file's bytes (exactly
    // `entry.size` of them) follow it, then `endFile`; a folder is complete with its header.
    std::string beginEntry(const Entry& entry);
    // The data descriptor that closes the file begun last, whose bytes had the CRC-32 `crc`.
    std::string endFile(std::uint32_t crc);
    // The central directory, in blocks of about a mebibyte, then the end records as the last
    // block. The writer is spent afterwards.
    std::vector<std::string> finish();

    // Bytes of the archive so far, the file begun last counted whole.
    std::uint64_t offset() const { return offset_; }
    std::uint64_t entries() const { return entries_; }

private:
    struct Pending {
        std::string name;
        EntryKind kind = EntryKind::file;
        std::uint64_t size = 0;
        std::uint32_t mode = 0;
        DosTime modified;
        std::uint64_t headerOffset = 0;
        bool open = false;
    };
    void addCentralRecord(const Pending& entry, std::uint32_t crc);

    std::uint64_t offset_ = 0;
    std::uint64_t entries_ = 0;
    Pending current_;
    std::vector<std::string> central_; // grows by blocks, so that no copy of it all is ever made
    std::uint64_t centralSize_ = 0;
};

} // namespace harlume::zip
