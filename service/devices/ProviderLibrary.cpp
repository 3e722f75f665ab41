#include "ProviderLibrary.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "Parse.h"
#include "StringPrintf.h"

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

class OpenFile {
public:
    explicit OpenFile(const char* path) : m_fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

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

std::unique_ptr<ProviderLibrary> ProviderLibrary::load(const String& path, String& error)
{
    OpenFile file(path.data());
    if (file.fd() < 0) {
        error = stringPrintf("Cannot open the provider '%s': %s.", path.data(), systemErrorText(errno).data());
        return nullptr;
    }
    struct stat info;
    if (fstat(file.fd(), &info) != 0) {
        error = stringPrintf("Cannot examine the provider '%s': %s.", path.data(), systemErrorText(errno).data());
        return nullptr;
    }
    if (const char* problem = providerFileProblem(info, geteuid())) {
        error = stringPrintf("The provider '%s' %s.", path.data(), problem);
        return nullptr;
    }
    void* handle = dlopen(path.data(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        error = stringPrintf("Cannot load the provider '%s': %s.", path.data(), reason ? reason : "unknown error");
        return nullptr;
    }
    // The file loaded must be the one checked, not one put in its place meanwhile.
    struct stat loaded;
    if (stat(path.data(), &loaded) != 0 || loaded.st_dev != info.st_dev || loaded.st_ino != info.st_ino) {
        error = stringPrintf("The provider '%s' changed while it was loaded.", path.data());
        dlclose(handle);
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
