// pickFolder: shows the system's folder dialog and waits for the user's answer. Called by the
// /lanfile/pick handler on the request's thread; blocks only that thread.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace harlume::pickfile {

inline constexpr std::chrono::milliseconds dialogLimit = std::chrono::seconds(180);

// Shows the dialog with `prompt` (cleaned; "Choose a folder" when nothing is left) and kills it
// after `limit`. One of three outcomes: the chosen folder, the dialog's output with white space
// trimmed and otherwise untouched; "" for a cancelled, failed or timed-out dialog; or a failure
// when no dialog can be started here, in the context "system folder dialog unavailable: ...".
[[nodiscard]] Result<std::string> pickFolder(
    std::string_view prompt, std::chrono::milliseconds limit = dialogLimit);

// `text` trimmed, without double quotes, apostrophes and backquotes, each CR and LF a blank:
// safe inside the dialog script's string literal.
std::string sanitizePrompt(std::string_view text);

} // namespace harlume::pickfile
