/*
 * Asks the user for a folder through a helper program run as a child. pickFolder cleans the
 * prompt, has the platform's command built from it and waits for the run; its result then tells a
 * missing dialog program, which is an error, from a run that brought no choice, which is an empty
 * string.
 */
#include "pickfile/folder_dialog.hpp"

#include "pickfile/child_process.hpp"
#include "pickfile/dialog_command.hpp"
#include "util/log.hpp"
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

Result<std::string> pickFolder(std::string_view prompt, std::chrono::milliseconds limit)
{
    std::string cleaned = sanitizePrompt(prompt);
    if (cleaned.empty())
        cleaned = "Choose a folder";
    const Result<Run> run = runCommand(folderDialogCommand(cleaned), limit);
    if (!run && run.error().code() == RunError::notOnPath)
        return Error(run.error().code(), "system folder dialog unavailable: " + run.error().context());
    // Cancel, a dialog that fails or cannot start, and the time limit all mean "nothing chosen".
    if (!run) {
        logOneLine("[harlume] folder dialog failed: " + run.error().describe());
        return std::string();
    }
    if (run->killed || run->exitStatus != 0)
        return std::string();
    // The trim takes off the line end that the command prints after the path.
    return std::string(utf8::trimSpace(run->out));
}

} // namespace harlume::pickfile
