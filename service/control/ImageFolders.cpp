#include "ImageFolders.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "ConfCommand.h"
#include "ConfSettings.h"
#include "StringPrintf.h"

namespace {

bool beneath(const std::string& file, const std::string& folder)
{
    char resolved[PATH_MAX];
    if (folder.empty() || folder[0] != '/' || !realpath(folder.c_str(), resolved))
        return false;
    std::string base = resolved;
    if (base.back() != '/')
        base += '/';
    return file.compare(0, base.size(), base) == 0;
}

}

const char* imageFileProblem(const String& path, const String& folders)
{
    char resolved[PATH_MAX];
    struct stat info;
    if (!realpath(path.data(), resolved) || stat(resolved, &info) != 0 || !S_ISREG(info.st_mode))
        return "is not a regular file";
    std::string list = folders.data();
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        if (beneath(resolved, list.substr(start, end - start)))
            return nullptr;
        start = end + 1;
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
