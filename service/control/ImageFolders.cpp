#include "ImageFolders.h"

#include <fcntl.h>

#include "ConfCommand.h"
#include "ConfSettings.h"
#include "ImageFolderOpen.h"
#include "StringPrintf.h"

String imageFileProblem(const String& path, const String& folders)
{
    // Checked as the device will open it, on the descriptor it holds.
    UniqueFd fd;
    const ImageFolderResult checked = openInImageFolder(path.data(), folders.data(), O_RDONLY, fd);
    if (checked.outcome == ImageFolderOpen::Outside)
        return "lies in no folder that ImageFolders names";
    return imageFolderText(path.data(), checked).c_str();
}

bool refusedImageFile(const ConfCommand& command, String& message)
{
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        if (!(*walk)->name.equalsNoCase("file"))
            continue;
        const String problem = imageFileProblem((*walk)->value, ImageFolders);
        if (!problem.isEmpty()) {
            message = stringPrintf("The file '%s' %s.", (*walk)->value.data(), problem.data());
            return true;
        }
    }
    return false;
}
