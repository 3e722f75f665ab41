#pragma once
#include "ServiceDatabase.h"
#include "ServiceManager.h"

// The always-available manager: the file-backed service database, where a started service
// runs under a supervisor process of its own.
class FileServiceManager : public ServiceManager {
public:
    explicit FileServiceManager(std::string root) : m_database(std::move(root)) {}

    int openManager() override;
    int openService(const std::string& name) override;
    int createService(const ServiceConfig& config) override;
    int describeService(const std::string& name, const std::string& description) override;
    int deleteService(const std::string& name) override;
    int startService(const std::string& name) override;
    int controlService(const std::string& name, uint32_t control, ServiceStatus& status) override;
    int queryStatus(const std::string& name, ServiceStatus& status) override;
    int writeCommandLine(const std::string& name, const std::vector<std::string>& arguments) override;
    int readCommandLine(const std::string& name, std::vector<std::string>& arguments) override;
    int runDispatcher(const std::string& name, ServiceMainFunction serviceMain) override;
    int registerControlHandler(const std::string& name, ServiceControlHandler handler, void* context,
                               ServiceStatusHandle& handle) override;
    int setStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;

protected:
    ServiceDatabase& database() { return m_database; }

private:
    int lockStopped(const std::string& name, UniqueFd& lock);
    int request(const std::string& name, uint32_t kind, uint32_t control, ServiceStatus& status);

    ServiceDatabase m_database;
};
