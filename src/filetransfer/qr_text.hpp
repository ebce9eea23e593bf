// QR codes drawn as text for a terminal, so that a phone can scan the address off the screen of a
// computer reached over SSH. Called by start-up for its log; keeps no state, so any thread may
// call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlume::filetransfer {

// The symbol for `text` at level M with its four-module quiet zone, as lines of Unicode half
// blocks ("▀", "▄", "█" and blanks), two module rows per line, each line ending in "\n". Light
// modules are the characters' ink, and each line sets a bright white ink on a black ground with
// ANSI codes (reset before the line feed): correct on any terminal that shows colours, and on
// one that ignores them still correct where its own text is light on dark. Lowest module row
// below an odd count is light. Nothing when the encoder fails.
std::optional<std::string> qrTerminalText(std::string_view text);

} // namespace harlume::filetransfer
