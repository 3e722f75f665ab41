#include "ProviderLibrary.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "Parse.h"
#include "StringPrintf.h"
#include "UniqueFd.h"

namespace {

const char* tableProblem(const HxProviderTable* table)
{
    if (!table)
        return "returns no table";
    if (table->size < sizeof(HxProviderTable) || table->version != HX_PROVIDER_VERSION)
        return "has a table of another version";
    if (!table->deviceTypeName || !table->enumerateDevices || !table->getDeviceInfo || !table->createDevice ||
        !table->closeDevice || !table->dispatch)
        return "lacks a required entry point";
    return nullptr;
}

// The folders from the root down to the file's own: none that another user could change.
bool foldersProblem(const String& resolved, String& error)
{
    std::string path(resolved.data());
    for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        struct stat info;
        const char* problem = lstat(folder.c_str(), &info) != 0 ? "cannot be examined"
                                                                 : providerFolderProblem(info, geteuid());
        if (problem) {
            error = stringPrintf("The provider '%s' lies in the folder '%s', which %s.", resolved.data(), folder.c_str(),
                                 problem);
            return true;
        }
    }
    return false;
}

// The loader knows a library by the name it was opened under and takes a name it has seen for
// that library: each load opens "/proc/self/fd/<n>" with an n that no earlier load used.
UniqueFd freshlyNumbered(int fd)
{
    static std::mutex lock;
    static int next = 0;
    std::lock_guard<std::mutex> guard(lock);
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, next));
    if (copy.isOk())
        next = copy.get() + 1;
    return copy;
}

}

const char* providerFileProblem(const struct stat& info, uid_t serviceUser)
{
    if (!S_ISREG(info.st_mode))
        return "is not a regular file";
    if (info.st_uid != 0 && info.st_uid != serviceUser)
        return "is owned neither by root nor by the service's user";
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return "is writable by others than its owner";
    return nullptr;
}

const char* providerFolderProblem(const struct stat& info, uid_t serviceUser)
{
    if (!S_ISDIR(info.st_mode))
        return "is not a folder";
    if (info.st_uid != 0 && info.st_uid != serviceUser)
        return "is owned neither by root nor by the service's user";
    // In a sticky folder nobody but an entry's owner renames or removes it.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
        return "is writable by others than its owner";
    return nullptr;
}

// The file is checked through the descriptor it is then loaded from: nothing put in its place
// after the check is ever run. A FIFO or a device is opened without waiting and refused.
std::unique_ptr<ProviderLibrary> ProviderLibrary::load(const String& path, String& error)
{
    char resolved[PATH_MAX];
    if (!realpath(path.data(), resolved)) {
        error = stringPrintf("Cannot open the provider '%s': %s.", path.data(), systemErrorText(errno).data());
        return nullptr;
    }
    if (foldersProblem(String(resolved), error))
        return nullptr;
    UniqueFd file(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.isOk()) {
        error = stringPrintf("Cannot open the provider '%s': %s.", path.data(), systemErrorText(errno).data());
        return nullptr;
    }
    struct stat info;
    if (fstat(file.get(), &info) != 0) {
        error = stringPrintf("Cannot examine the provider '%s': %s.", path.data(), systemErrorText(errno).data());
        return nullptr;
    }
    if (const char* problem = providerFileProblem(info, geteuid())) {
        error = stringPrintf("The provider '%s' %s.", path.data(), problem);
        return nullptr;
    }
    UniqueFd numbered = freshlyNumbered(file.get());
    if (!numbered.isOk()) {
        error = stringPrintf("Cannot load the provider '%s': %s.", path.data(), systemErrorText(errno).data());
        return nullptr;
    }
    String descriptorPath = stringPrintf("/proc/self/fd/%d", numbered.get());
    void* handle = dlopen(descriptorPath.data(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        error = stringPrintf("Cannot load the provider '%s': %s.", path.data(), reason ? reason : "unknown error");
        return nullptr;
    }
    auto entry = reinterpret_cast<HxProviderEntry>(dlsym(handle, HX_PROVIDER_ENTRY_NAME));
    const HxProviderTable* table = entry ? entry() : nullptr;
    const char* problem = entry ? tableProblem(table) : "exports no " HX_PROVIDER_ENTRY_NAME;
    if (problem) {
        error = stringPrintf("The provider '%s' %s.", path.data(), problem);
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<ProviderLibrary>(new ProviderLibrary(handle, table, path));
}

ProviderLibrary::~ProviderLibrary()
{
    dlclose(m_handle);
}
