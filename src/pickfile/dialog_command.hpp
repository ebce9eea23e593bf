// The command line that shows this platform's folder-choosing dialog. One implementation per
// platform (dialog_zenity.cpp, dialog_osascript.cpp), chosen by the build. Called by pickFolder on
// a request's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harlume::pickfile {

// argv of the dialog for `prompt`, which is already cleaned by sanitizePrompt and not empty.
// The command prints the chosen folder on standard output and exits non-zero on Cancel.
std::vector<std::string> folderDialogCommand(std::string_view prompt);

} // namespace harlume::pickfile
