#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ServiceManager.h"
#include "common.h"

// The arguments of service creation; pointers to constant texts or null.
struct ServiceInfo {
    const char* name;
    const char* displayName;
    const char* description;
    uint32_t desiredAccess;
    uint32_t serviceType;
    uint32_t startType;
    uint32_t errorControl;
    const char* loadOrderGroup;
    const char* dependencies;
};

constexpr uint32_t WatchdogTimeoutMs = 33000;
// A forced end is never mistaken for a clean one.
constexpr int WatchdogExitCode = 3;

// Runs one service class as a service or as a console program and installs, removes, starts
// and stops it through the service manager. One instance per process.
class NtService {
public:
    explicit NtService(ServiceManager& manager = systemServiceManager());
    virtual ~NtService();
    NtService(const NtService&) = delete;
    NtService& operator=(const NtService&) = delete;

    virtual const ServiceInfo& getServiceInfo() const = 0;
    virtual void printUsage() = 0;
    virtual int run(int argc, char** argv) = 0;
    virtual void stop();
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void shutdown() = 0;
    virtual uint32_t OnDeviceEvent(uint32_t eventType, void* eventData);

    int processCommandLine(int argc, char** argv);

    int runConsole();
    int runService();
    int install();
    int uninstall();
    int startService();
    int stopService();

    bool setStatus(uint32_t state, uint32_t waitHint, uint32_t exitCode);
    static uint32_t controlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);
    static void serviceMain(int argc, char** argv);

    static NtService* instance() { return ms_instance; }
    bool isConsole() const { return m_console; }
    const char* serviceName() const { return m_nameOverride ? m_nameOverride : m_info.name; }
    const char* displayName() const { return m_displayOverride ? m_displayOverride : m_info.displayName; }
    ServiceStatus status();
    Event& stoppedEvent() { return m_stopped; }
    void setWatchdogTimeout(uint32_t timeoutMs) { m_watchdogTimeout = timeoutMs; }

private:
    using Action = int (NtService::*)();

    static uint32_t watchdog(void* parameter);
    bool readSwitch(const char* word, Action& action, bool& usage, int& index, int argc, char** argv);
    std::vector<std::string> storedCommandLine(const std::string& programPath) const;
    int waitWhile(uint32_t pendingState, ServiceStatus& status);
    bool openOwnService();

    static NtService* ms_instance;

    std::vector<char*> m_args;
    bool m_console = false;
    const char* m_nameOverride = nullptr;
    const char* m_displayOverride = nullptr;
    const char* m_login = nullptr;
    const char* m_password = nullptr;
    CritSection m_statusLock;
    ServiceStatus m_status;
    ServiceStatusHandle m_statusHandle = 0;
    uint32_t m_controlsAccepted = ServiceAcceptStop | ServiceAcceptShutdown;
    uint32_t m_checkpoint = 0;
    ServiceInfo m_info{};
    Event m_stopped{true, true};
    ServiceManager& m_manager;
    uint32_t m_watchdogTimeout = WatchdogTimeoutMs;
    Thread m_watchdog;
    std::string m_startedName;
    std::vector<std::string> m_serviceArgStore;
    std::vector<char*> m_serviceArgs;
};
