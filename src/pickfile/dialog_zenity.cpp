// Linux desktops: zenity's directory chooser, found on PATH.
#include "pickfile/dialog_command.hpp"

namespace harlume::pickfile {

std::vector<std::string> folderDialogCommand(std::string_view prompt)
{
    return {"zenity", "--file-selection", "--directory", "--title=" + std::string(prompt)};
}

} // namespace harlume::pickfile
