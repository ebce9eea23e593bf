// macOS: one line of AppleScript run by osascript. The prompt goes inside a string literal,
// which is why sanitizePrompt removes quotes first.
#include "pickfile/dialog_command.hpp"

namespace harlume::pickfile {

std::vector<std::string> folderDialogCommand(std::string_view prompt)
{
    std::string script = "POSIX path of (choose folder with prompt \"";
    script += prompt;
    script += "\")";
    return {"osascript", "-e", std::move(script)};
}

} // namespace harlume::pickfile
