#include "RuntimeFolder.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace morvik {

namespace {

std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : "";
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}

std::string runtimeFolder()
{
    for (const char* name : {"HALVEX_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        std::string value = fromEnvironment(name);
        if (!value.empty())
            return value;
    }
    std::string uid = std::to_string(::getuid());
    std::string user = "/run/user/" + uid;
    if (isFolder(user))
        return user;
    return temporaryRuntimeFolder("/tmp");
}

// Whoever owns the folder can rename what lies in it: one made by another user is not taken.
std::string temporaryRuntimeFolder(const std::string& temporaryFolder)
{
    std::string folder = temporaryFolder + "/halvex-runtime-" + std::to_string(::getuid());
    return makePrivateFolder(folder) ? folder : "";
}

std::string pellanFolder()
{
    std::string runtime = runtimeFolder();
    return runtime.empty() ? "" : runtime + "/pellan";
}

std::string pellanSocketPath()
{
    std::string folder = pellanFolder();
    return folder.empty() ? "" : folder + "/socket";
}

bool isPrivateFolder(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
        && (st.st_mode & 0777) == 0700;
}

bool makePrivateFolder(const std::string& path)
{
    ::mkdir(path.c_str(), 0700);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

}
