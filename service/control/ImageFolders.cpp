#include "ImageFolders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "ConfCommand.h"
#include "ConfSettings.h"
#include "ImageFolderOpen.h"
#include "StringPrintf.h"

const char* imageFileProblem(const String& path, const String& folders)
{
    struct stat info;
    if (stat(path.data(), &info) != 0 || !S_ISREG(info.st_mode))
        return "is not a regular file";
    // Checked as the device will open it: beneath its folder, on the descriptor.
    UniqueFd fd;
    switch (openInImageFolder(path.data(), folders.data(), O_RDONLY, fd)) {
    case ImageFolderOpen::Opened:
        return nullptr;
    case ImageFolderOpen::NotRegular:
        return "is not a regular file";
    case ImageFolderOpen::Outside:
    case ImageFolderOpen::Escapes:
        break;
    }
    return "lies in no folder that ImageFolders names";
}

bool refusedImageFile(const ConfCommand& command, String& message)
{
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        if (!(*walk)->name.equalsNoCase("file"))
            continue;
        if (const char* problem = imageFileProblem((*walk)->value, ImageFolders)) {
            message = stringPrintf("The file '%s' %s.", (*walk)->value.data(), problem);
            return true;
        }
    }
    return false;
}
