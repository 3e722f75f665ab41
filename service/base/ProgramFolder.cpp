#include "ProgramFolder.h"

#include <climits>
#include <cstring>
#include <unistd.h>

String programFolder()
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || length == ssize_t(sizeof path))
        return String();
    const char* slash = static_cast<const char*>(memrchr(path, '/', size_t(length)));
    if (!slash)
        return String();
    String folder;
    folder.assign(path, int(slash - path + 1));
    return folder;
}
