// The stored zip writer's bytes: header and descriptor fields, the move to zip64 exactly at the
// size, offset and entry-count edges, the name flags, and DOS times.
#include "util/zip_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace harlume::zip {
namespace {

// Reads a little-endian number by starting at its highest byte, so the bytes 50 4b give 0x4b50.
// at() throws on a record that is too short, which fails the test instead of reading past the end.
std::uint64_t le(std::string_view bytes, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
}

Entry entry(
    std::string_view name, EntryKind kind = EntryKind::file, std::uint64_t size = 0, std::uint32_t mode = 0)
{
    return {.name = name, .kind = kind, .size = size, .mode = mode, .modified = {}};
}

std::string joined(const std::vector<std::string>& blocks)
{
    std::string out;
    for (const std::string& b : blocks)
        out += b;
    return out;
}

// One file of `size` bytes after `before` bytes of other files: what its records look like.
TEST(StoreWriter, FileRecordsMoveToZip64AtTheFourGiBEdges)
{
    const struct {
        std::uint64_t before; // bytes of a file ahead of it
        std::uint64_t size;
        bool zip64Size;
        bool zip64Offset;
    } cases[] = {
        {0, 0, false, false},
        {0, 5, false, false},
        {0, max32 - 1, false, false},
        {0, max32, true, false},
        {0, std::uint64_t{5} << 30, true, false},
        {max32 - 100, 5, false, false}, // its header begins below the edge
        {max32, 5, false, true},
        {std::uint64_t{6} << 30, std::uint64_t{5} << 30, true, true},
    };
    for (const auto& c : cases) {
        const std::string what = "before " + std::to_string(c.before) + ", size " + std::to_string(c.size);
        StoreWriter w;
        std::uint64_t offset = 0;
        std::size_t fillerExtra = 0;
        if (c.before > 0) {
            // A filler whose header and descriptor take 50 bytes, or 78 as a zip64 entry; the rest
            // of `before` is its content.
            const std::uint64_t size = c.before - 50 >= max32 ? c.before - 78 : c.before - 50;
            // The 50 bytes are a 30-byte header, the 4-byte name and a 16-byte descriptor. As
            // zip64, the header gains 20 bytes and the descriptor takes 24, which makes 78. With
            // before at max32 the filler stays plain; at 6 GiB it needs zip64.
            offset += w.beginEntry(entry("fill", EntryKind::file, size)).size();
            // Content does not pass through the writer, which relies on the size given to
            // beginEntry. That lets the test cover gigabytes without producing them.
            offset += size;
            offset += w.endFile(0).size();
            // The filler's central record then holds both 8-byte sizes behind a 4-byte field
            // header. Its offset is 0 and needs no place there.
            fillerExtra = size >= max32 ? 20 : 0;
            ASSERT_EQ(offset, c.before) << what;
        }
        const std::string local = w.beginEntry(entry("big.bin", EntryKind::file, c.size, 0640));
        EXPECT_EQ(le(local, 0, 4), 0x04034b50u) << what;
        EXPECT_EQ(le(local, 4, 2), c.zip64Size ? 45u : 20u) << what;
        EXPECT_EQ(le(local, 6, 2), 0x0808u) << what; // descriptor follows, UTF-8 name
        EXPECT_EQ(le(local, 8, 2), 0u) << what; // stored
        EXPECT_EQ(le(local, 14, 4), 0u) << what; // CRC in the descriptor
        // In zip64 form both sizes here are filled with the marker max32, which sends the reader
        // to the extra field.
        EXPECT_EQ(le(local, 18, 4), c.zip64Size ? max32 : 0) << what;
        EXPECT_EQ(le(local, 22, 4), c.zip64Size ? max32 : 0) << what;
        EXPECT_EQ(local.substr(30, 7), "big.bin") << what;
        EXPECT_EQ(le(local, 28, 2), c.zip64Size ? 20u : 0u) << what;
        if (c.zip64Size) {
            // The extra field starts at 37, after the 30 fixed bytes and the 7 of "big.bin". Its
            // id 1 marks zip64 data.
            EXPECT_EQ(le(local, 37, 2), 1u) << what;
        }

        // Signature and CRC take 8 bytes, followed by the two sizes at 4 or 8 bytes each: 16 or 24
        // in total.
        const std::string descriptor = w.endFile(0xCAFEBABE);
        ASSERT_EQ(descriptor.size(), c.zip64Size ? 24u : 16u) << what;
        EXPECT_EQ(le(descriptor, 0, 4), 0x08074b50u) << what;
        EXPECT_EQ(le(descriptor, 4, 4), 0xCAFEBABEu) << what;
        const int width = c.zip64Size ? 8 : 4;
        EXPECT_EQ(le(descriptor, 8, width), c.size) << what;
        EXPECT_EQ(le(descriptor, 8 + static_cast<std::size_t>(width), width), c.size) << what;
        EXPECT_EQ(w.offset(), c.before + local.size() + c.size + descriptor.size()) << what;

        const std::string tail = joined(w.finish());
        // Each central record has 46 fixed bytes, then the name and the extra field. The filler
        // was added first, so its record has to be skipped.
        const std::size_t central = c.before > 0 ? 46 + 4 + fillerExtra : 0; // the filler's record first
        EXPECT_EQ(le(tail, central, 4), 0x02014b50u) << what;
        EXPECT_EQ(le(tail, central + 16, 4), 0xCAFEBABEu) << what;
        EXPECT_EQ(le(tail, central + 20, 4), std::min(c.size, max32)) << what;
        EXPECT_EQ(le(tail, central + 24, 4), std::min(c.size, max32)) << what;
        // The upper 16 bits hold the Unix mode: the 0640 passed in, plus the bit for a regular
        // file.
        EXPECT_EQ(le(tail, central + 38, 4), (0100640u << 16)) << what;
        EXPECT_EQ(le(tail, central + 42, 4), std::min(c.before, max32)) << what;
        // Just the values that do not fit are stored: 16 bytes for the sizes, 8 for the offset.
        // The last case needs both, so its field is 24 + 4 = 28 bytes.
        const std::size_t extraLength = (c.zip64Size ? 16 : 0) + (c.zip64Offset ? 8 : 0);
        ASSERT_EQ(le(tail, central + 30, 2), extraLength ? extraLength + 4 : 0) << what;
        if (extraLength > 0) {
            const std::size_t extra = central + 46 + 7;
            EXPECT_EQ(le(tail, extra, 2), 1u) << what;
            std::size_t at = extra + 4;
            if (c.zip64Size) {
                EXPECT_EQ(le(tail, at, 8), c.size) << what;
                EXPECT_EQ(le(tail, at + 8, 8), c.size) << what;
                // The offset follows the sizes when both are present and moves up to their place
                // when they are absent.
                at += 16;
            }
            if (c.zip64Offset) {
                EXPECT_EQ(le(tail, at, 8), c.before) << what;
            }
        }
        // The end records: zip64 ones only when the central directory starts past the edge.
        const bool zip64End = w.offset() - tail.size() >= max32 || c.before + local.size() + c.size >= max32;
        const std::size_t end = tail.size() - 22;
        EXPECT_EQ(le(tail, end, 4), 0x06054b50u) << what;
        // The zip64 end record and its locator take 56 + 20 = 76 bytes. The file of max32 - 1
        // bytes needs them although its own record is plain: its 37-byte header pushes the central
        // directory past the edge.
        EXPECT_EQ(tail.size() >= 22 + 76 && le(tail, end - 20, 4) == 0x07064b50u, zip64End) << what;
    }
}

TEST(StoreWriter, EntryCountMovesToZip64FromSixtyFiveThousandFiveHundredThirtyFive)
{
    // 65535 is the largest value of the 16-bit count and also the marker for zip64, so the switch
    // comes at that count and not one later.
    const struct {
        std::uint64_t entries;
        bool zip64;
    } cases[] = {{0, false}, {1, false}, {65534, false}, {65535, true}, {70000, true}};
    for (const auto& c : cases) {
        StoreWriter w;
        // Folders need no endFile call, so each entry is just its header: 30 bytes plus "d/", 32
        // in all.
        for (std::uint64_t i = 0; i < c.entries; ++i)
            (void)w.beginEntry(entry("d", EntryKind::folder));
        const std::vector<std::string> blocks = w.finish();
        const std::string& end = blocks.back();
        const std::size_t eocd = end.size() - 22;
        EXPECT_EQ(end.size(), c.zip64 ? 22u + 76u : 22u) << c.entries;
        EXPECT_EQ(le(end, eocd + 8, 2), std::min<std::uint64_t>(c.entries, 0xFFFF)) << c.entries;
        EXPECT_EQ(le(end, eocd + 12, 4), c.entries * (46 + 2)) << c.entries; // central size
        // For 70000 entries the headers end at 2,240,000 and the central records take 3,360,000
        // more, which puts the zip64 end record at 5,600,000. These sizes still fit 32 bits, so
        // only the count overflows.
        EXPECT_EQ(le(end, eocd + 16, 4), c.entries * (30 + 2)) << c.entries; // central offset
        if (c.zip64) {
            EXPECT_EQ(le(end, 0, 4), 0x06064b50u);
            EXPECT_EQ(le(end, 32, 8), c.entries);
            EXPECT_EQ(le(end, 40, 8), c.entries * 48);
            EXPECT_EQ(le(end, 48, 8), c.entries * 32);
            EXPECT_EQ(le(end, 56, 4), 0x07064b50u);
            EXPECT_EQ(le(end, 64, 8), c.entries * (32 + 48)); // where the zip64 end record is
        }
        std::uint64_t total = 0;
        for (const std::string& b : blocks) {
            // The directory comes in blocks of at most 1 MiB. For 70000 entries it has to be
            // split, since its records alone exceed three such blocks.
            EXPECT_LE(b.size(), std::size_t{1} << 20);
            total += b.size();
        }
        EXPECT_EQ(w.offset(), c.entries * 32 + total) << c.entries;
    }
}

TEST(StoreWriter, FoldersAndNames)
{
    StoreWriter w;
    const std::string folder = w.beginEntry(entry("Album", EntryKind::folder, 0, 0755));
    EXPECT_EQ(folder.substr(30), "Album/"); // complete as it is: no descriptor
    // Only the UTF-8 bit, 0x0800, is set. Files also carry 0x0008, which announces a descriptor
    // after the content.
    EXPECT_EQ(le(folder, 6, 2), 0x0800u);
    // Ending a folder gives no bytes, so a caller may end files and folders alike.
    EXPECT_TRUE(w.endFile(1).empty());
    const std::string utf8 = w.beginEntry(entry("Album/名前.txt"));
    EXPECT_EQ(le(utf8, 6, 2), 0x0808u);
    (void)w.endFile(0);
    const std::string latin = w.beginEntry(entry("Album/caf\xe9")); // not UTF-8: left unflagged
    EXPECT_EQ(le(latin, 6, 2), 0x0008u);
    (void)w.endFile(0);
    // Central records keep the order in which entries were added, so the first block opens with
    // the folder's.
    const std::string central = w.finish().front();
    EXPECT_EQ(le(central, 38, 4), (040755u << 16) | 0x10u); // a Unix folder, and DOS's folder bit
    EXPECT_EQ(central.substr(46, 6), "Album/");
}

TEST(DosTime, FieldsAndClamps)
{
    // The date packs years since 1980, month and day; the time packs hours, minutes and seconds
    // halved, so 15 becomes 7. A leap second would give 30 and is held at 29. Dates before 1980
    // become its first moment, and those after 2107 the last one that fits, 23:59:58 on 31
    // December 2107.
    const struct {
        int y, mo, d, h, mi, s;
        std::uint16_t date, time;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0, (1 << 5) | 1, 0},
        {1979, 12, 31, 23, 59, 59, (1 << 5) | 1, 0},
        {2024, 3, 5, 13, 14, 15, (44 << 9) | (3 << 5) | 5, (13 << 11) | (14 << 5) | 7},
        {2024, 3, 5, 13, 14, 60, (44 << 9) | (3 << 5) | 5, (13 << 11) | (14 << 5) | 29}, // a leap second
        {2108, 1, 1, 0, 0, 0, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    };
    for (const auto& c : cases) {
        const DosTime t = dosTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(t.date, c.date) << c.y;
        EXPECT_EQ(t.time, c.time) << c.y;
    }
}

} // namespace
} // namespace harlume::zip
