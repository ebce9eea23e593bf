#include "filetransfer/qr_text.hpp"

#include "filetransfer/qr_png.hpp"

namespace harlume::filetransfer {

namespace {

// Ink is light: a module outside the symbol (quiet zone, the padding row) is light too.
bool lightAt(const BitSquare& symbol, int x, int y)
{
    x -= qrQuietZone;
    y -= qrQuietZone;
    if (x < 0 || y < 0 || x >= symbol.side || y >= symbol.side)
        return true;
    return !symbol.at(x, y);
}

} // namespace

std::optional<std::string> qrTerminalText(std::string_view text)
{
    const std::optional<BitSquare> symbol = encodeQrSymbol(text);
    if (!symbol)
        return std::nullopt;
    // Bright white (97) on black (40): the usual terminal palette keeps both far apart, as a
    // camera needs, and themes rarely remap them to near colours.
    constexpr std::string_view ink = "\x1b[97;40m";
    constexpr std::string_view reset = "\x1b[0m";
    constexpr std::string_view glyphs[] = {" ", "\u2584", "\u2580", "\u2588"}; // by top * 2 + bottom
    const int n = symbol->side + 2 * qrQuietZone;
    std::string out;
    for (int y = 0; y < n; y += 2) {
        out += ink;
        for (int x = 0; x < n; ++x) {
            const int top = lightAt(*symbol, x, y) ? 1 : 0;
            const int bottom = lightAt(*symbol, x, y + 1) ? 1 : 0;
            out += glyphs[top * 2 + bottom];
        }
        out += reset;
        out += '\n';
    }
    return out;
}

} // namespace harlume::filetransfer
