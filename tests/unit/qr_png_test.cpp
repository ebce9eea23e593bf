// The QR images that /lanfile/qr sends, read back as a phone's camera would need them: the PNG's
// format, the symbol's level and quiet zone recovered from its pixels, and the text decoded by an
// independent reader.
#include "filetransfer/qr_png.hpp"

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace harlume::filetransfer {
namespace {

// Modules of white around the symbol that a reader needs, whatever the encoder's own constant says.
constexpr int quietZone = 4;

struct DecodedPng {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    std::vector<std::array<int, 3>> palette;
    std::vector<std::uint8_t> index; // one palette index per pixel, row by row

    bool black(int x, int y) const
    {
        const std::uint8_t i = index[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
        return palette[i] == std::array<int, 3>{0, 0, 0};
    }
};

struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
};

void readFromString(png_structp png, png_bytep out, png_size_t length)
{
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->bytes->size() - r->at < length)
        png_error(png, "truncated");
    std::memcpy(out, r->bytes->data() + r->at, length);
    r->at += length;
}

[[noreturn]] void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Reads the header and palette as stored, then the pixels unpacked to one palette index each.
bool readInto(png_structp png, png_infop info, DecodedPng& out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    out.colourType = png_get_color_type(png, info);
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &colours, &count) != 0)
        for (int i = 0; i < count; ++i)
            out.palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
    if (out.colourType != PNG_COLOR_TYPE_PALETTE || out.palette.empty())
        return false;
    png_set_packing(png);
    png_read_update_info(png, info);
    out.index.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    std::vector<png_bytep> rows(out.height);
    for (png_uint_32 y = 0; y < out.height; ++y)
        rows[y] = out.index.data() + static_cast<std::size_t>(y) * out.width;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    for (const std::uint8_t i : out.index)
        if (i >= out.palette.size())
            return false;
    return true;
}

std::optional<DecodedPng> decodePng(const std::string& bytes)
{
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
        return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, nullptr);
    png_infop info = png_create_info_struct(png);
    Reader reader{&bytes};
    png_set_read_fn(png, &reader, readFromString);
    DecodedPng out;
    const bool ok = readInto(png, info, out);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok)
        return std::nullopt;
    return out;
}

// The module grid (quiet zone included) that the image shows, found as the one grid size N of a
// QR symbol (21 + 4k modules, plus 8 of quiet zone) for which every pixel (x, y) equals module
// (floor(x*N/side), floor(y*N/side)). Nothing when no size fits.
std::optional<BitSquare> moduleGrid(const DecodedPng& image)
{
    const int side = static_cast<int>(image.width);
    for (int n = 21 + 2 * quietZone; n <= 177 + 2 * quietZone && n <= side; n += 4) {
        const auto module = [&](int p) { return p * n / side; };
        BitSquare grid{n, std::vector<bool>(static_cast<std::size_t>(n) * static_cast<std::size_t>(n))};
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                grid.dark[static_cast<std::size_t>(module(y) * n + module(x))] = image.black(x, y);
        bool fits = true;
        for (int y = 0; y < side && fits; ++y)
            for (int x = 0; x < side && fits; ++x)
                fits = image.black(x, y) == grid.at(module(x), module(y));
        if (fits)
            return grid;
    }
    return std::nullopt;
}

// The finder pattern whose top left module is (x, y): a dark ring, a light ring, a dark 3x3 core.
bool finderAt(const BitSquare& grid, int x, int y)
{
    for (int dy = 0; dy < 7; ++dy)
        for (int dx = 0; dx < 7; ++dx) {
            const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
            if (grid.at(x + dx, y + dy) != (ring != 2))
                return false;
        }
    return true;
}

// The 15 format bits next to the top left finder, most significant first, masked as stored;
// `origin` is where the symbol starts inside the grid.
int formatBitsNearTopLeft(const BitSquare& grid, int origin)
{
    const auto m = [&](int x, int y) { return grid.at(origin + x, origin + y) ? 1 : 0; };
    int bits = 0;
    // Bits 14..9 run along row 8 from column 0, skipping the timing column 6.
    for (int x : {0, 1, 2, 3, 4, 5, 7})
        bits = (bits << 1) | m(x, 8);
    // Bit 7 at (8, 8), then up column 8 skipping the timing row 6.
    for (int y : {8, 7, 5, 4, 3, 2, 1, 0})
        bits = (bits << 1) | m(8, y);
    return bits;
}

// The second copy of the same bits, split between the bottom left and the top right finder.
int formatBitsSecondCopy(const BitSquare& grid, int origin, int size)
{
    const auto m = [&](int x, int y) { return grid.at(origin + x, origin + y) ? 1 : 0; };
    int bits = 0;
    for (int i = 0; i < 7; ++i) // bits 14..8 up column 8 from the bottom
        bits = (bits << 1) | m(8, size - 1 - i);
    for (int i = 0; i < 8; ++i) // bits 7..0 along row 8 towards the right edge
        bits = (bits << 1) | m(size - 8 + i, 8);
    return bits;
}

bool validFormatCode(int unmasked)
{
    int remainder = unmasked;
    for (int bit = 14; bit >= 10; --bit)
        if ((remainder >> bit) & 1)
            remainder ^= 0x537 << (bit - 10);
    return remainder == 0;
}

struct Symbol {
    BitSquare grid;
    int symbolSide = 0;
    int errorCorrection = -1; // the two level bits: M is 00
};

// Decodes the PNG and recovers the symbol, checking every property of the image on the way.
std::optional<Symbol> readQrImage(const std::string& png, const std::string& label)
{
    const std::optional<DecodedPng> image = decodePng(png);
    if (!image) {
        ADD_FAILURE() << label << ": not a palette PNG";
        return std::nullopt;
    }
    EXPECT_EQ(image->width, 240u) << label;
    EXPECT_EQ(image->height, 240u) << label;
    EXPECT_EQ(image->bitDepth, 1) << label;
    EXPECT_EQ(image->colourType, PNG_COLOR_TYPE_PALETTE) << label;
    const std::vector<std::array<int, 3>> blackWhite = {{0, 0, 0}, {255, 255, 255}};
    EXPECT_EQ(image->palette, blackWhite) << label;
    if (image->palette != blackWhite || image->width != image->height)
        return std::nullopt;

    std::optional<BitSquare> grid = moduleGrid(*image);
    if (!grid) {
        ADD_FAILURE() << label << ": the pixels are no stretched module grid";
        return std::nullopt;
    }
    const int n = grid->side;
    const int q = quietZone;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < q; ++k) {
            EXPECT_FALSE(grid->at(i, k) || grid->at(i, n - 1 - k) || grid->at(k, i) || grid->at(n - 1 - k, i))
                << label << ": dark module in the quiet zone near " << i << "," << k;
        }
    const int size = n - 2 * q;
    EXPECT_TRUE(finderAt(*grid, q, q)) << label;
    EXPECT_TRUE(finderAt(*grid, q + size - 7, q)) << label;
    EXPECT_TRUE(finderAt(*grid, q, q + size - 7)) << label;

    const int first = formatBitsNearTopLeft(*grid, q);
    EXPECT_EQ(first, formatBitsSecondCopy(*grid, q, size)) << label;
    const int unmasked = first ^ 0x5412;
    EXPECT_TRUE(validFormatCode(unmasked)) << label << ": format bits " << first;
    return Symbol{std::move(*grid), size, unmasked >> 13};
}

// Runs `zbarimg` on the image and returns what it printed; nothing when it could not run or
// found no code. Bounded: the reader is killed after ten seconds.
std::optional<std::string> zbarDecode(const std::string& png)
{
    const test::TempDir dir;
    const std::string file = dir.write("qr.png", png).string();
    // Binary output: the symbol's bytes as they are, with no guess at a character set and no line
    // feed after them.
    const test::Finished run = test::runTool(
        {"zbarimg", "--quiet", "--nodbus", "--raw", "-Sbinary", file}, {}, std::chrono::seconds(10));
    if (run.status != 0)
        return std::nullopt;
    return run.out;
}

bool haveZbarimg()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::string(dir) + "/zbarimg").c_str(), X_OK) == 0)
            return true;
    return false;
}

const std::string url = "http://192.168.1.9:8080/lanfile";
const std::string utf8Text = "Grüße aus dem Büro \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x93\x81 caf\xc3\xa9";

std::string longText(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "http://example.test/path?query=" + std::to_string(text.size()) + "&";
    text.resize(size);
    return text;
}

TEST(QrPng, ImagesAre240SquareBlackOnWhiteAtLevelMWithQuietZone)
{
    // A one-byte text would get the highest level if the encoder were allowed to raise it; the
    // level must stay M for every length.
    for (const std::string& text : {std::string("a"), url, utf8Text, longText(512)}) {
        const std::optional<std::string> png = qrCodePng(text);
        ASSERT_TRUE(png) << text.size();
        const std::optional<Symbol> symbol = readQrImage(*png, std::to_string(text.size()) + " bytes");
        ASSERT_TRUE(symbol);
        EXPECT_EQ(symbol->errorCorrection, 0b00) << text.size() << " bytes: level bits";
    }
}

TEST(QrPng, TheLargestSymbolStillFits240Pixels)
{
    // Version 40 at level M holds 2331 bytes: 177 modules, 185 with the quiet zone.
    const std::optional<std::string> png = qrCodePng(longText(2331));
    ASSERT_TRUE(png);
    const std::optional<Symbol> symbol = readQrImage(*png, "2331 bytes");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->symbolSide, 177);
    EXPECT_EQ(symbol->errorCorrection, 0b00);
    // One byte more does not fit at level M, which must fail rather than drop to a lower level.
    EXPECT_FALSE(encodeQrSymbol(longText(2332)));
    EXPECT_FALSE(qrCodePng(longText(2332)));
}

TEST(QrPng, AReaderDecodesTheExactText)
{
    if (!haveZbarimg())
        GTEST_SKIP() << "zbarimg (Debian package zbar-tools) is not installed";
    for (const std::string& text : {std::string("a"), url, utf8Text, longText(512)}) {
        const std::optional<std::string> png = qrCodePng(text);
        ASSERT_TRUE(png);
        const std::optional<std::string> decoded = zbarDecode(*png);
        ASSERT_TRUE(decoded) << "zbarimg found no code for " << text.size() << " bytes";
        EXPECT_EQ(*decoded, text);
    }
}

} // namespace
} // namespace harlume::filetransfer
