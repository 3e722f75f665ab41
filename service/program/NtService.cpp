#include "NtService.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "ServiceError.h"

namespace {

constexpr size_t ModulePathMax = 4095;
constexpr size_t CommandLineMax = 4096;
constexpr size_t WatchdogStack = 4096;
constexpr uint32_t StatusWaitHint = 3000;
constexpr int FirstQueryDelayMs = 1000;
constexpr int QueryIntervalMs = 100;

const char* errorText(int error, std::string& holder)
{
    holder = serviceErrorText(error);
    return holder.c_str();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}

NtService* NtService::ms_instance = nullptr;

NtService::NtService(ServiceManager& manager) : m_manager(manager)
{
    ASSERT(!ms_instance);
    ms_instance = this;
}

NtService::~NtService()
{
    // A watchdog armed by the last stop sees the end and lets go of the event first.
    m_stopped.set();
    if (m_watchdog.isOk())
        waitOne(m_watchdog, 1000);
    if (ms_instance == this)
        ms_instance = nullptr;
}

bool NtService::readSwitch(const char* word, Action& action, bool& usage, int& index, int argc, char** argv)
{
    static const struct {
        const char* word;
        Action action;
    } actions[] = {
        {"console", &NtService::runConsole}, {"install", &NtService::install},
        {"uninstall", &NtService::uninstall}, {"start", &NtService::startService},
        {"stop", &NtService::stopService},
    };
    for (const auto& a : actions) {
        if (!std::strcmp(word, a.word)) {
            action = a.action;
            return true;
        }
    }
    if (!std::strcmp(word, "help")) {
        usage = true;
        return true;
    }
    const struct {
        const char* word;
        const char** value;
    } values[] = {
        {"login", &m_login}, {"password", &m_password}, {"name", &m_nameOverride}, {"display", &m_displayOverride},
    };
    for (const auto& v : values) {
        if (std::strcmp(word, v.word))
            continue;
        if (index + 1 < argc)
            *v.value = argv[++index];
        else
            usage = true;
        return true;
    }
    return false;
}

int NtService::processCommandLine(int argc, char** argv)
{
    m_info = getServiceInfo();
    m_args.clear();
    if (argc > 0)
        m_args.push_back(argv[0]);
    Action action = &NtService::runService;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] == '-' && word[1] == '-') {
            if (!readSwitch(word + 2, action, usage, i, argc, argv))
                m_args.push_back(argv[i]);
        } else if ((word[0] == '-' || word[0] == '/') && (!std::strcmp(word + 1, "h") || !std::strcmp(word + 1, "?"))) {
            usage = true;
        } else {
            m_args.push_back(argv[i]);
        }
    }
    if (usage) {
        printUsage();
        return 0;
    }
    return (this->*action)();
}

int NtService::runConsole()
{
    LOG(1, LogNtSrv, "Starting in console mode...");
    m_console = true;
    m_stopped.reset();
    std::vector<char*> args = m_args;
    args.push_back(nullptr);
    int result = run(int(m_args.size()), args.data());
    m_stopped.set();
    return result;
}

int NtService::runService()
{
    LOG(1, LogNtSrv, "Starting in service mode...");
    int error = m_manager.runDispatcher(serviceName(), &NtService::serviceMain);
    if (error) {
        std::string text;
        LOG_ALWAYS(LogNtSrv, "*ERROR* StartServiceCtrlDispatcher failed: %s.", errorText(error, text));
        return 1;
    }
    return 0;
}

void NtService::serviceMain(int argc, char** argv)
{
    ASSERT(ms_instance);
    if (!ms_instance)
        return;
    NtService& service = *ms_instance;
    if (argc > 0) {
        // The manager's list lives only as long as its dispatcher.
        service.m_startedName = argv[0];
        service.m_nameOverride = service.m_startedName.c_str();
    }
    std::string text;
    int error = service.m_manager.registerControlHandler(service.serviceName(), &NtService::controlHandler, &service,
                                                         service.m_statusHandle);
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* RegisterServiceCtrlHandler failed: %s.", errorText(error, text));
        return;
    }
    if (service.setStatus(ServiceStartPending, StatusWaitHint, 0)) {
        // The run sees only the stored arguments, never those the manager passes.
        service.m_serviceArgStore.clear();
        if (service.m_manager.readCommandLine(service.serviceName(), service.m_serviceArgStore) != 0)
            service.m_serviceArgStore.clear();
        service.m_serviceArgs.clear();
        for (std::string& argument : service.m_serviceArgStore)
            service.m_serviceArgs.push_back(argument.data());
        size_t count = service.m_serviceArgs.size();
        service.m_serviceArgs.push_back(nullptr);
        service.run(int(count), service.m_serviceArgs.data());
    }
    service.setStatus(ServiceStopped, StatusWaitHint, 0);
}

bool NtService::setStatus(uint32_t state, uint32_t waitHint, uint32_t exitCode)
{
    CritSectionLock lock(m_statusLock);
    m_status.serviceType = ServiceWin32OwnProcess;
    m_status.controlsAccepted = state == ServiceStartPending ? 0 : m_controlsAccepted;
    m_status.currentState = state;
    m_status.waitHint = waitHint;
    m_status.serviceSpecificExitCode = exitCode;
    m_status.win32ExitCode = exitCode ? ErrorServiceSpecific : NoError;
    m_status.checkPoint = (state == ServiceRunning || state == ServiceStopped) ? 0 : ++m_checkpoint;
    if (state == ServiceStopped)
        m_stopped.set();
    else
        m_stopped.reset();
    int error = m_manager.setStatus(m_statusHandle, m_status);
    if (error) {
        std::string text;
        LOG_ALWAYS(LogNtSrv, "*ERROR* SetServiceStatus failed: %s.", errorText(error, text));
        return false;
    }
    return true;
}

ServiceStatus NtService::status()
{
    CritSectionLock lock(m_statusLock);
    return m_status;
}

uint32_t NtService::controlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context)
{
    NtService& service = *static_cast<NtService*>(context);
    switch (control) {
    case ServiceControlStop:
        LOG(1, LogNtSrv, "Got SERVICE_CONTROL_STOP signal.");
        {
            CritSectionLock lock(service.m_statusLock);
            service.m_status.currentState = ServiceStopPending;
        }
        service.stop();
        return NoError;
    case ServiceControlPause:
        LOG(1, LogNtSrv, "Got SERVICE_CONTROL_PAUSE signal.");
        return ErrorCallNotImplemented;
    case ServiceControlContinue:
        LOG(1, LogNtSrv, "Got SERVICE_CONTROL_CONTINUE signal.");
        return ErrorCallNotImplemented;
    case ServiceControlInterrogate: {
        LOG(2, LogNtSrv, "Got SERVICE_CONTROL_INTERROGATE signal.");
        ServiceStatus current = service.status();
        service.setStatus(current.currentState, StatusWaitHint, current.serviceSpecificExitCode);
        return NoError;
    }
    case ServiceControlShutdown:
        LOG(1, LogNtSrv, "*** SERVICE_CONTROL_SHUTDOWN signal. ***");
        service.shutdown();
        return NoError;
    case ServiceControlDeviceEvent:
        LOG(2, LogNtSrv, "SERVICE_CONTROL_DEVICEEVENT signal (0x%x).", eventType);
        return service.OnDeviceEvent(eventType, eventData);
    default:
        LOG(1, LogNtSrv, "Unsupported control code 0x%x.", control);
        return ErrorCallNotImplemented;
    }
}

void NtService::stop()
{
    if (!m_console)
        setStatus(ServiceStopPending, StatusWaitHint, 0);
    // The first stop's deadline stands; a repeated request arms no second watchdog.
    if (m_watchdog.isRunning())
        return;
    if (!m_watchdog.start(WatchdogStack, &NtService::watchdog, this)) {
        LOG_ALWAYS(LogNtSrv, "watchdog: Cannot start watchdog thread: %s.", systemErrorText(EAGAIN).data());
        ::_exit(WatchdogExitCode);
    }
}

uint32_t NtService::watchdog(void* parameter)
{
    NtService& service = *static_cast<NtService*>(parameter);
    if (waitOne(service.m_stopped, service.m_watchdogTimeout) == 0)
        return 0;
    LOG_ALWAYS(LogNtSrv, "watchdog: Failed to stop the service.");
    ::_exit(WatchdogExitCode);
}

uint32_t NtService::OnDeviceEvent(uint32_t, void*)
{
    return NoError;
}

std::vector<std::string> NtService::storedCommandLine(const std::string& programPath) const
{
    std::vector<std::string> list{programPath};
    size_t used = programPath.size() + 2;
    for (size_t i = 1; i < m_args.size(); ++i) {
        size_t length = std::strlen(m_args[i]);
        if (length == 0 || used + length + 1 > CommandLineMax)
            continue;
        list.push_back(m_args[i]);
        used += length + 1;
    }
    return list;
}

int NtService::install()
{
    LOG(1, LogNtSrv, "Installing '%s' service...", serviceName());
    std::string text;
    char path[ModulePathMax + 1];
    ssize_t length = ::readlink("/proc/self/exe", path, ModulePathMax);
    if (length <= 0 || size_t(length) >= ModulePathMax) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* GetModuleFileName failed: %s.",
                   errorText(length < 0 ? errno : ENAMETOOLONG, text));
        return 1;
    }
    path[length] = 0;
    int error = m_manager.openManager();
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* OpenSCManager failed: %s.", errorText(error, text));
        return 1;
    }
    ServiceConfig config;
    config.name = serviceName();
    config.displayName = displayName() ? displayName() : "";
    config.imagePath = std::string("\"") + path + "\"";
    config.serviceType = m_info.serviceType;
    config.startType = m_info.startType;
    config.errorControl = m_info.errorControl;
    config.loadOrderGroup = m_info.loadOrderGroup ? m_info.loadOrderGroup : "";
    config.dependencies = m_info.dependencies ? m_info.dependencies : "";
    config.account = m_login ? m_login : "";
    error = m_manager.createService(config);
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* CreateService failed: %s.", errorText(error, text));
        return 1;
    }
    if (m_info.description)
        m_manager.describeService(config.name, m_info.description);
    error = m_manager.writeCommandLine(config.name, storedCommandLine(path));
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* Cannot set the parameters of the service: %s.", errorText(error, text));
        return 1;
    }
    LOG(1, LogNtSrv, "'%s' service has been installed successfully.", serviceName());
    return 0;
}

int NtService::waitWhile(uint32_t pendingState, ServiceStatus& status)
{
    sleepMs(FirstQueryDelayMs);
    for (;;) {
        int error = m_manager.queryStatus(serviceName(), status);
        if (error || status.currentState != pendingState)
            return error;
        sleepMs(QueryIntervalMs);
    }
}

bool NtService::openOwnService()
{
    std::string text;
    int error = m_manager.openManager();
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* OpenSCManager failed: %s.", errorText(error, text));
        return false;
    }
    error = m_manager.openService(serviceName());
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* OpenService failed: %s.", errorText(error, text));
        return false;
    }
    return true;
}

int NtService::startService()
{
    LOG(1, LogNtSrv, "Starting '%s'...", serviceName());
    if (!openOwnService())
        return 1;
    std::string text;
    int error = m_manager.startService(serviceName());
    if (error == ServiceErrorAlreadyRunning) {
        LOG(1, LogNtSrv, "'%s' is already running.", serviceName());
        return 0;
    }
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* StartService failed: %s.", errorText(error, text));
        return 1;
    }
    ServiceStatus status;
    if (waitWhile(ServiceStartPending, status) == 0 && status.currentState == ServiceRunning) {
        LOG(1, LogNtSrv, "'%s' has been started successfully.", serviceName());
        return 0;
    }
    LOG_ALWAYS(LogNtSrv, "*ERROR* Failed to start '%s'.", serviceName());
    return 1;
}

int NtService::stopService()
{
    LOG(1, LogNtSrv, "Stopping '%s'...", serviceName());
    if (!openOwnService())
        return 1;
    std::string text;
    ServiceStatus status;
    int error = m_manager.controlService(serviceName(), ServiceControlStop, status);
    if (error == ServiceErrorNotActive) {
        LOG(1, LogNtSrv, "'%s' has not beed started.", serviceName());
        return 0;
    }
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* ControlService failed: %s.", errorText(error, text));
        return 1;
    }
    error = waitWhile(ServiceStopPending, status);
    if (error == 0 && status.currentState == ServiceStopped) {
        LOG(1, LogNtSrv, "'%s' has been stopped successfully.", serviceName());
        return 0;
    }
    LOG_ALWAYS(LogNtSrv, "*ERROR* Failed to stop '%s': %s.", serviceName(), errorText(error, text));
    return 1;
}

int NtService::uninstall()
{
    int result = stopService();
    if (result)
        return result;
    LOG(1, LogNtSrv, "Uninstalling '%s' service...", serviceName());
    if (!openOwnService())
        return 0;
    std::string text;
    int error = m_manager.deleteService(serviceName());
    if (error) {
        LOG_ALWAYS(LogNtSrv, "*ERROR* Failed to uninstall '%s' service: %s.", serviceName(), errorText(error, text));
        return 0;
    }
    LOG(1, LogNtSrv, "'%s' has been uninstalled successfully.", serviceName());
    return 0;
}
