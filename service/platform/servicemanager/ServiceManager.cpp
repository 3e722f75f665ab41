#include "ServiceManager.h"

#include <cstdlib>
#include <memory>

#include "FileServiceManager.h"
#include "ServiceDatabase.h"
#include "SystemdServiceManager.h"

ServiceManager& systemServiceManager()
{
    static std::unique_ptr<ServiceManager> manager = [] () -> std::unique_ptr<ServiceManager> {
        const char* root = std::getenv("HALVEX_SERVICE_ROOT");
        if ((!root || !*root) && SystemdServiceManager::isRunning())
            return std::make_unique<SystemdServiceManager>(ServiceDatabase::defaultRoot(), "/etc/systemd/system");
        return std::make_unique<FileServiceManager>(ServiceDatabase::defaultRoot());
    }();
    return *manager;
}
