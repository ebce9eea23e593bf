/*
 * Turns a text into PNG bytes in memory: the text becomes a square of dark and light modules, that
 * square is scaled up with a light border, and the pixels are packed one bit each for libpng. Each
 * step hands its result to the next by value or reference, and no state is shared between calls.
 * Exceptions and libpng errors both end as an empty optional from qrCodePng.
 */
#include "filetransfer/qr_png.hpp"

#include <png.h>
#include <qrcodegen.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace harlume::filetransfer {

namespace {

// libpng reports errors by longjmp into writeImage's frame; the message is not logged.
[[noreturn]] void onPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
void onPngWarning(png_structp, png_const_charp)
{
}

void appendPngBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    bool ok = true;
    // An exception must not unwind through libpng's C frames, so a failed append is caught here
    // and reported as a libpng error.
    try {
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        ok = false;
    }
    // Outside the handler: the jump must not leave an exception half-handled.
    if (!ok)
        png_error(png, "out of memory");
}

// Passed instead of null, for which libpng's default flush would treat the string pointer as a
// FILE*.
void flushNothing(png_structp)
{
}

// Holds nothing with a destructor: a libpng error jumps back here past every frame below.
bool writeImage(png_structp png, png_infop info, png_uint_32 side, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Index 0 is black and index 1 white; the bit packing in encodeTwoColourPng relies on this
    // order.
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 2);
    png_set_compression_level(png, Z_BEST_COMPRESSION);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

} // namespace

std::optional<BitSquare> encodeQrSymbol(std::string_view text)
{
    try {
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        // Versions 1 to 40 are tried for the smallest that fits, and -1 lets the library pick the
        // mask. Text too long for version 40 throws, which ends in nullopt.
        const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeSegments(
            {qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        BitSquare symbol;
        symbol.side = qr.getSize();
        symbol.dark.reserve(static_cast<std::size_t>(symbol.side) * static_cast<std::size_t>(symbol.side));
        for (int y = 0; y < symbol.side; ++y)
            for (int x = 0; x < symbol.side; ++x)
                symbol.dark.push_back(qr.getModule(x, y));
        return symbol;
    } catch (...) {
        return std::nullopt;
    }
}

BitSquare renderQrImage(const BitSquare& symbol)
{
    const int n = symbol.side + 2 * qrQuietZone;
    BitSquare image;
    image.side = std::max(qrImageSide, n);
    // The module index each pixel column (and row) shows, shifted past the quiet zone.
    std::vector<int> cell(static_cast<std::size_t>(image.side));
    // Multiplying before dividing spreads the rounding evenly. With a 21-module symbol n is 29 and
    // the side 240: pixel 33 gives 3 - 4 = -1, still border, and pixel 34 gives 4 - 4 = 0, the
    // first module.
    for (int p = 0; p < image.side; ++p)
        cell[static_cast<std::size_t>(p)] = p * n / image.side - qrQuietZone;
    // Tested before symbol.at, which checks no bounds.
    const auto inSymbol = [&](int m) { return m >= 0 && m < symbol.side; };
    image.dark.reserve(static_cast<std::size_t>(image.side) * static_cast<std::size_t>(image.side));
    for (int y = 0; y < image.side; ++y) {
        const int my = cell[static_cast<std::size_t>(y)];
        for (int x = 0; x < image.side; ++x) {
            const int mx = cell[static_cast<std::size_t>(x)];
            image.dark.push_back(inSymbol(mx) && inSymbol(my) && symbol.at(mx, my));
        }
    }
    return image;
}

std::optional<std::string> encodeTwoColourPng(const BitSquare& image)
{
    if (image.side <= 0)
        return std::nullopt;
    const auto side = static_cast<std::size_t>(image.side);
    const std::size_t rowBytes = (side + 7) / 8;
    // Palette index 1 (white) everywhere, then the dark pixels cleared, most significant bit first.
    std::vector<png_byte> packed(rowBytes * side, 0xff);
    // For x = 10 the mask is 0x80 >> 2 = 0x20, cleared in the row's byte 1.
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < side; ++x)
            if (image.dark[y * side + x])
                packed[y * rowBytes + x / 8] &= static_cast<png_byte>(~(0x80u >> (x % 8)));
    // Built before the libpng structs exist, so an allocation that throws here leaks none of them.
    std::vector<png_bytep> rows(side);
    for (std::size_t y = 0; y < side; ++y)
        rows[y] = packed.data() + y * rowBytes;

    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    if (png == nullptr)
        return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, appendPngBytes, flushNothing);
    const bool ok = writeImage(png, info, static_cast<png_uint_32>(side), rows.data());
    // Reached after success and after a libpng error alike, since the jump lands inside
    // writeImage; a partly written `out` is then dropped.
    png_destroy_write_struct(&png, &info);
    if (!ok)
        return std::nullopt;
    return out;
}

std::optional<std::string> qrCodePng(std::string_view text)
{
    const std::optional<BitSquare> symbol = encodeQrSymbol(text);
    if (!symbol)
        return std::nullopt;
    try {
        return encodeTwoColourPng(renderQrImage(*symbol));
    } catch (...) {
        return std::nullopt; // out of memory
    }
}

} // namespace harlume::filetransfer
