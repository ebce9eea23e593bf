#include "pickfile/folder_dialog.hpp"

#include "pickfile/child_process.hpp"
#include "pickfile/dialog_command.hpp"
#include "util/utf8.hpp"

namespace harlume::pickfile {

std::string sanitizePrompt(std::string_view text)
{
    std::string out;
    for (const char c : utf8::trimSpace(text)) {
        if (c == '"' || c == '\'' || c == '`')
            continue;
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out;
}

PickedFolder pickFolder(std::string_view prompt, std::chrono::milliseconds limit)
{
    std::string cleaned = sanitizePrompt(prompt);
    if (cleaned.empty())
        cleaned = "Choose a folder";
    const RunResult run = runCommand(folderDialogCommand(cleaned), limit);
    if (run.end == RunEnd::unavailable)
        return {{}, "system folder dialog unavailable: " + run.error};
    // Cancel, a failing dialog and the time limit all mean "nothing chosen".
    if (run.end != RunEnd::exited || run.exitStatus != 0)
        return {};
    return {std::string(utf8::trimSpace(run.out)), {}};
}

} // namespace harlume::pickfile
