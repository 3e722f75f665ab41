#pragma once
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

#include "HalvexProvider.h"
#include "String.h"

// Why a provider file may not be loaded into a service that runs as `serviceUser`, or null:
// a file that another user could change would run its code with the service's rights.
const char* providerFileProblem(const struct stat& info, uid_t serviceUser);
// The same for a folder on the provider's path, which decides what the path names.
const char* providerFolderProblem(const struct stat& info, uid_t serviceUser);

// A provider's shared object, loaded and checked; unloaded when the object ends.
class ProviderLibrary {
public:
    // `path` is absolute; null with the reason in error when the file or its table is refused.
    static std::unique_ptr<ProviderLibrary> load(const String& path, String& error);
    ~ProviderLibrary();
    ProviderLibrary(const ProviderLibrary&) = delete;
    ProviderLibrary& operator=(const ProviderLibrary&) = delete;

    const HxProviderTable& table() const { return *m_table; }
    const String& path() const { return m_path; }

private:
    ProviderLibrary(void* handle, const HxProviderTable* table, const String& path)
        : m_handle(handle), m_table(table), m_path(path) {}

    void* m_handle;
    const HxProviderTable* m_table;
    String m_path;
};
