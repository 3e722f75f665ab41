#pragma once
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "ServiceManager.h"
#include "UniqueFd.h"

// The service side of the manager connection, one per process: the supervisor's socket
// (HALVEX_SCM_FD) or systemd's notify socket (NOTIFY_SOCKET). Without either the process was
// not started by a manager.
class ServiceDispatcher {
public:
    static ServiceDispatcher& instance();

    int run(const std::string& name, ServiceMainFunction serviceMain);
    int registerHandler(ServiceControlHandler handler, void* context, ServiceStatusHandle& handle);
    int setStatus(ServiceStatusHandle handle, const ServiceStatus& status);

private:
    enum class Link { None, Supervisor, Systemd };

    int connectSupervisor(const char* fdText, std::string& name);
    int connectSystemd(const char* socketPath);
    int serveSupervisor();
    int serveSystemd();
    void startMain(ServiceMainFunction serviceMain, const std::string& name);
    uint32_t callHandler(uint32_t control);
    int notifySystemd(const ServiceStatus& status);
    void finish();

    std::mutex m_lock;
    Link m_link = Link::None;
    UniqueFd m_connection;
    UniqueFd m_stopped;
    UniqueFd m_signals;
    sockaddr_un m_notifyAddress{};
    socklen_t m_notifyLength = 0;
    ServiceControlHandler m_handler = nullptr;
    void* m_context = nullptr;
    std::thread m_main;
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
};
