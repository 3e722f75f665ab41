#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ServiceTypes.h"

using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceControlHandler = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);
// Names the registration of a control handler; 0 is none.
using ServiceStatusHandle = int;

// The operations of the service control manager that the service frame uses. Every call
// returns 0 or a ServiceError code.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Manager side: the command-line actions of the service program.
    virtual int openManager() = 0;
    virtual int openService(const std::string& name) = 0;
    virtual int createService(const ServiceConfig& config) = 0;
    virtual int describeService(const std::string& name, const std::string& description) = 0;
    virtual int deleteService(const std::string& name) = 0;
    virtual int startService(const std::string& name) = 0;
    virtual int controlService(const std::string& name, uint32_t control, ServiceStatus& status) = 0;
    virtual int queryStatus(const std::string& name, ServiceStatus& status) = 0;
    // The service's "CommandLine" parameter: the program path first.
    virtual int writeCommandLine(const std::string& name, const std::vector<std::string>& arguments) = 0;
    virtual int readCommandLine(const std::string& name, std::vector<std::string>& arguments) = 0;

    // Service side, inside the process the manager started. runDispatcher returns once the
    // service has reported STOPPED.
    virtual int runDispatcher(const std::string& name, ServiceMainFunction serviceMain) = 0;
    virtual int registerControlHandler(const std::string& name, ServiceControlHandler handler, void* context,
                                       ServiceStatusHandle& handle) = 0;
    virtual int setStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
};

// The machine's manager: systemd where it runs, else the file-backed database. The
// environment variable HALVEX_SERVICE_ROOT selects the file-backed database under that folder.
ServiceManager& systemServiceManager();
