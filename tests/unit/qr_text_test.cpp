// The QR code drawn for a terminal, read back as a camera would see it: the half blocks turned
// into modules again, compared with the encoder's symbol, and the text decoded by an independent
// reader from an image made of them.
#include "filetransfer/qr_text.hpp"

#include "filetransfer/qr_png.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace harlume::filetransfer {
namespace {

// The drawing as rows of light (true) and dark cells, two per text line; nothing, with a failure,
// when a line holds anything but the colour codes, the four glyphs and its line feed.
std::optional<std::vector<std::vector<bool>>> lightCells(std::string_view drawn)
{
    // The colours are bright white ink on a black ground, so the inked half of a glyph is a light
    // cell and a blank half is a dark one.
    const std::string_view ink = "\x1b[97;40m", reset = "\x1b[0m";
    std::vector<std::vector<bool>> rows;
    while (!drawn.empty()) {
        const std::size_t end = drawn.find('\n');
        // A line counts only when its feed is there, so a drawing cut short is reported rather
        // than read as complete.
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "the last line has no line feed";
            return std::nullopt;
        }
        std::string_view line = drawn.substr(0, end);
        drawn.remove_prefix(end + 1);
        if (!line.starts_with(ink) || !line.ends_with(reset)) {
            ADD_FAILURE() << "line " << rows.size() / 2 << " does not set and reset its colours";
            return std::nullopt;
        }
        line = line.substr(ink.size(), line.size() - ink.size() - reset.size());
        std::vector<bool> top, bottom;
        while (!line.empty()) {
            bool t = false, b = false;
            if (line.starts_with(" ")) {
                // A blank leaves both halves dark: one byte goes, while the block glyphs below
                // take three bytes each in UTF-8.
                line.remove_prefix(1);
            } else if (line.starts_with("\u2580")) {
                t = true;
                line.remove_prefix(3);
            } else if (line.starts_with("\u2584")) {
                b = true;
                line.remove_prefix(3);
            } else if (line.starts_with("\u2588")) {
                t = b = true;
                line.remove_prefix(3);
            } else {
                ADD_FAILURE() << "unexpected character in line " << rows.size() / 2;
                return std::nullopt;
            }
            top.push_back(t);
            bottom.push_back(b);
        }
        // One text line gives two rows, upper half first. That is why the failure messages halve
        // rows.size() to name the line.
        rows.push_back(std::move(top));
        rows.push_back(std::move(bottom));
    }
    return rows;
}

// A binary PGM of `cells`, each cell `scale` pixels square, black where a module is dark.
std::string pgm(const std::vector<std::vector<bool>>& cells, int scale)
{
    // The width comes from the first row, so `cells` must hold at least one row and no row may be
    // shorter than it; at(0) throws on an empty drawing, while the pixel loop indexes unchecked.
    const int height = static_cast<int>(cells.size()), width = static_cast<int>(cells.at(0).size());
    std::string out
        = "P5\n" + std::to_string(width * scale) + " " + std::to_string(height * scale) + "\n255\n";
    // Integer division stretches the cells: at scale 6, pixels 0 to 5 show cell 0 and pixels 6 to
    // 11 show cell 1.
    for (int y = 0; y < height * scale; ++y)
        for (int x = 0; x < width * scale; ++x)
            out += cells[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)] ? '\xff'
                                                                                                   : '\0';
    return out;
}

// Looks for an executable file in three fixed directories, without consulting PATH, so that the
// decoding test can be skipped where the tool is absent.
bool haveZbarimg()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::string(dir) + "/zbarimg").c_str(), X_OK) == 0)
            return true;
    return false;
}

// Lengths run from 1 to 147 bytes, so the tests meet symbols of different sizes.
const std::vector<std::string> texts = {"http://192.168.1.9:9460/", "http://10.0.0.5:65535/", "a",
    "http://172.31.255.254:9461/" + std::string(120, 'x')};

TEST(QrText, DrawsTheSymbolWithAQuietZoneTwoRowsALine)
{
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::optional<BitSquare> symbol = encodeQrSymbol(text);
        const std::optional<std::string> drawn = qrTerminalText(text);
        ASSERT_TRUE(symbol && drawn);
        const auto cells = lightCells(*drawn);
        ASSERT_TRUE(cells);
        // A QR side is odd (21, 25, ...) and twice the quiet zone is even, so n is odd. Two rows a
        // line then leave half a line over: with a side of 21 and a zone of 4, n is 29, drawn as
        // 15 lines or 30 rows.
        const int n = symbol->side + 2 * qrQuietZone;
        ASSERT_EQ(cells->size(), static_cast<std::size_t>(n + 1)) << "lines of two rows, the last half light";
        // Runs to n inclusive to cover the spare half row, which lies below the symbol and must
        // therefore be light.
        for (int y = 0; y <= n; ++y) {
            ASSERT_EQ((*cells)[static_cast<std::size_t>(y)].size(), static_cast<std::size_t>(n)) << y;
            for (int x = 0; x < n; ++x) {
                const int sx = x - qrQuietZone, sy = y - qrQuietZone;
                const bool inside = sx >= 0 && sy >= 0 && sx < symbol->side && sy < symbol->side;
                // at() is true for a dark module, hence the negation. Testing `inside` first keeps
                // coordinates outside the symbol from reaching at().
                const bool light = !inside || !symbol->at(sx, sy);
                ASSERT_EQ((*cells)[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], light)
                    << "module " << x << "," << y;
            }
        }
    }
}

TEST(QrText, AReaderDecodesTheDrawing)
{
    if (!haveZbarimg())
        GTEST_SKIP() << "zbarimg (Debian package zbar-tools) is not installed";
    const test::TempDir dir;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::optional<std::string> drawn = qrTerminalText(text);
        ASSERT_TRUE(drawn);
        const auto cells = lightCells(*drawn);
        ASSERT_TRUE(cells);
        // Six pixels a cell give the reader modules several pixels wide instead of single dots.
        const std::string file = dir.write("qr.pgm", pgm(*cells, 6)).string();
        const test::Finished run = test::runTool(
            {"zbarimg", "--quiet", "--nodbus", "--raw", "-Sbinary", file}, {}, std::chrono::seconds(10));
        ASSERT_EQ(run.status, 0) << "zbarimg found no code: " << run.err;
        // The comparison can be exact because the binary output adds no line feed.
        EXPECT_EQ(run.out, text);
    }
}

TEST(QrText, NothingForATextTooLongForAnySymbol)
{
    // 2331 bytes is what the largest symbol holds at level M, so this is the first length that
    // must give nothing.
    EXPECT_FALSE(qrTerminalText(std::string(2332, 'x')));
}

} // namespace
} // namespace harlume::filetransfer
