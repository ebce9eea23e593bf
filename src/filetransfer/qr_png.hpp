// QR code images for /lanfile/qr: a text's symbol at error-correction level M, stretched with its
// quiet zone over a square two-colour PNG. Called by the handler on its request's thread; keeps
// no state, so any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::filetransfer {

inline constexpr int qrImageSide = 240;
inline constexpr int qrQuietZone = 4; // modules of light border on every side

// A square of dark (true) and light cells, row by row.
struct BitSquare {
    int side = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const
    {
        return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(side)
            + static_cast<std::size_t>(x)];
    }
};

// The symbol for `text`'s bytes at level M exactly (never raised), without quiet zone; nothing
// when the encoder fails.
std::optional<BitSquare> encodeQrSymbol(std::string_view text);

// The symbol with its quiet zone, N modules across, stretched to max(240, N) pixels: pixel
// column x shows module column floor(x * N / side), rows alike.
BitSquare renderQrImage(const BitSquare& symbol);

// A 1-bit PNG with the palette {black, white} at the best compression; nothing when writing fails.
std::optional<std::string> encodeTwoColourPng(const BitSquare& image);

// All three steps; nothing when any fails.
std::optional<std::string> qrCodePng(std::string_view text);

} // namespace harlume::filetransfer
