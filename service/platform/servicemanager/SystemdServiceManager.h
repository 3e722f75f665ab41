#pragma once
#include "FileServiceManager.h"

// The manager where systemd runs: the service database keeps the configuration and the
// parameters, systemd runs the service from a unit file and hears its status on the notify
// socket.
class SystemdServiceManager : public FileServiceManager {
public:
    SystemdServiceManager(std::string root, std::string unitFolder)
        : FileServiceManager(std::move(root)), m_unitFolder(std::move(unitFolder))
    {
    }

    static bool isRunning();

    int createService(const ServiceConfig& config) override;
    int describeService(const std::string& name, const std::string& description) override;
    int deleteService(const std::string& name) override;
    int startService(const std::string& name) override;
    int controlService(const std::string& name, uint32_t control, ServiceStatus& status) override;
    int queryStatus(const std::string& name, ServiceStatus& status) override;

private:
    int writeUnit(const std::string& name);
    std::string unitPath(const std::string& name) const { return m_unitFolder + "/" + name + ".service"; }

    std::string m_unitFolder;
};

std::string systemdUnitText(const ServiceConfig& config, const std::string& description);
// The service state that systemd's ActiveState names.
uint32_t systemdState(const std::string& activeState);
