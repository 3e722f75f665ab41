#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "BCastListener.h"
#include "ConfSettings.h"
#include "ConsoleSignals.h"
#include "DescriptorLimit.h"
#include "DetachCommandLine.h"
#include "DeviceEventRecords.h"
#include "HalvexService.h"
#include "HostScsiSystem.h"
#include "ImageFolderOpen.h"
#include "InstanceLock.h"
#include "LogFile.h"
#include "ProductText.h"
#include "ProgramFolder.h"
#include "RunOptions.h"
#include "Uptime.h"
#include "SptiDeviceSource.h"
#include "TelnetListener.h"
#include "iScsiServer.h"

extern char** environ;

namespace {

constexpr uint32_t ShutdownWaitMs = 10000;

InstanceLock InstanceMutex;

// -1 once this process holds the lock, else the run's result.
int takeInstanceLock()
{
    std::string error;
    switch (InstanceMutex.acquire(InstanceLock::defaultFolder(), Port, error)) {
    case InstanceLock::Result::Acquired:
        return -1;
    case InstanceLock::Result::Held:
        LOG_ALWAYS(LogSrv, "*ERROR* An instance is already listening to port %d.", Port.load());
        return 0;
    case InstanceLock::Result::Unusable:
        break;
    }
    // Not another instance: a start that did not happen is never reported as a success.
    LOG_ALWAYS(LogSrv, "*ERROR* The single-instance lock cannot be taken: %s.", error.c_str());
    return 1;
}

// A listed folder that holds a link on its path serves nothing; the start says so and goes on.
void logRefusedImageFolders()
{
    for (const std::string& folder : imageFolderList(ImageFolders.data()))
        if (const std::string problem = imageFolderProblem(folder); !problem.empty())
            LOG_ALWAYS(LogSrv, "*ERROR* The image folder '%s' %s: it serves no image.", folder.c_str(), problem.c_str());
}

void printBanner()
{
    std::fprintf(stderr, "\r\n%s\r\n%s\r\n\r\n", ProductLine, NoticeLine);
}

void logSystemInfo()
{
    utsname name;
    if (uname(&name) != 0) {
        LOG_ALWAYS(LogSrv, "GetVersionEx() failed!");
    } else {
        int major = 0, minor = 0, patch = 0;
        std::sscanf(name.release, "%d.%d.%d", &major, &minor, &patch);
        LOG(1, LogSrv, "%s %s %s (Build %d)", name.sysname, name.release, name.machine,
            major * 10000 + minor * 100 + patch);
    }
    LOG(1, LogSrv, "System CPU count: %u", unsigned(sysconf(_SC_NPROCESSORS_ONLN)));
}

bool hasDetachSwitch(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-d") == 0)
            return true;
    return false;
}

void acceptLoop(iScsiServer& server)
{
    if (ConnectionTable.count > 0)
        server.listenConnectionsMultiple(ConnectionTable.address, ConnectionTable.port, ConnectionTable.count);
    else
        server.listenConnections(Interface, Port);
}

// The start's last steps and the accept loop; a stop asked for during a step ends the start
// right after it.
void serve(HalvexService& service, iScsiServer& server, std::unique_ptr<TelnetListener>& control,
           std::unique_ptr<BCastListener>& broadcastListener)
{
    if (service.stopAsked())
        return;
    if (!service.isConsole())
        service.setStatus(ServiceStartPending, 5000, 0);
    server.discoverDevices();
    if (service.stopAsked())
        return;
    if (CtlPort != 0)
        control = std::make_unique<TelnetListener>(server, CtlInterface, CtlPort);
    if (BCastEnable)
        broadcastListener = std::make_unique<BCastListener>(BCastInterface, BCastPort);
    if (service.stopAsked())
        return;
    if (!service.isConsole())
        service.setStatus(ServiceRunning, 3000, 0);
    acceptLoop(server);
}

// Sessions and running control requests share one wait. What outlives it is never freed: the
// process ends without touching it.
void waitForShutdown(iScsiServer& server, TelnetListener* control)
{
    if (waitOne(server.SessionCounter.event(), 0) == 0 && !control)
        return;
    LOG(1, LogSrv, "Timeout %d second(s)...", int(ShutdownWaitMs / 1000));
    int64_t deadline = monotonicMs() + ShutdownWaitMs;
    bool sessionsEnded = waitOne(server.SessionCounter.event(), ShutdownWaitMs) == 0;
    int64_t left = deadline - monotonicMs();
    bool requestsEnded = !control || control->waitConnections(uint32_t(left > 0 ? left : 0));
    if (sessionsEnded && requestsEnded)
        return;
    // A device or provider that a request still uses stays as it is.
    if (requestsEnded)
        server.detachAllTargets();
    LOG_ALWAYS(LogSrv, "Wait for shutdown failed. Terminating....");
    _exit(WatchdogExitCode);
}

}

void HalvexService::startDetached(int argc, char** argv)
{
    std::vector<std::string> words = splitCommandLine(detachCommandLine(argc, argv));
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid;
    int error = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error)
        LOG_ALWAYS(LogSrv, "CreateProcess failed: %s.", systemErrorText(error).data());
}

int HalvexService::registerDeviceNotifications(ScsiSystem& system)
{
    // Device-interface notifications reach a service through its status handle only.
    if (isConsole()) {
        LOG_ALWAYS(LogSrv, "RegisterDeviceNotification() failed! Error: (%d)", ENOTSUP);
        LOG_ALWAYS(LogSrv, "Register device notifications failed!");
        return -1;
    }
    std::string error;
    m_diskWatch = system.watchDisks(
        [this](ScsiDiskEvent event, const std::string& name) {
            DeviceInterfaceEvent record(name.c_str());
            OnDeviceEvent(event == ScsiDiskEvent::Arrival ? DeviceEventArrival : DeviceEventRemoveComplete, &record);
        },
        error);
    if (!m_diskWatch) {
        LOG_ALWAYS(LogSrv, "RegisterDeviceNotification() failed! Error: (%s)", error.c_str());
        LOG_ALWAYS(LogSrv, "Register device notifications failed!");
        return -1;
    }
    return 0;
}

void HalvexService::closeDeviceNotification()
{
    m_diskWatch.reset();
}

int HalvexService::run(int argc, char** argv)
{
    StartTime = performanceCounter();
    printBanner();
    HomeDirectory = programFolder().c_str();

    if (isConsole() && hasDetachSwitch(argc, argv)) {
        LOG(1, LogNtSrv, "Detaching console...");
        startDetached(argc, argv);
        return 0;
    }
    if (readRunOptions(argc, argv, isConsole()) == RunOptionsResult::Usage) {
        printUsage();
        return 0;
    }
    if (LogToFile || !isConsole())
        openLogFile();

    LOG_ALWAYS(LogSrv, "%s", ProductLine);
    LOG(1, LogSrv, "Built %s %s", __DATE__, __TIME__);
    logSystemInfo();
    signal(SIGPIPE, SIG_IGN);
    LOG(1, LogSrv, "Descriptor limit: %llu.", (unsigned long long)raiseDescriptorLimit());

    ConsoleSignals consoleSignals;
    if (isConsole())
        consoleSignals.install();

    LOG(1, LogSrv, "Config file: '%s'", ConfigFileName.data());
    auto* server = new iScsiServer(ConfigFileName);
    if (!server->readConfig()) {
        LOG_ALWAYS(LogSrv, "*ERROR* Reading configuration file '%s' failed.", ConfigFileName.data());
        delete server;
        return 1;
    }
    // Nothing has been started yet: a stop asked for meanwhile ends the run here.
    if (stopAsked()) {
        delete server;
        LOG(1, LogSrv, "Shutdown completed.");
        return 0;
    }
    if (int result = takeInstanceLock(); result >= 0) {
        delete server;
        return result;
    }
    logRefusedImageFolders();
    std::string error;
    std::vector<std::string> leftOut;
    std::unique_ptr<ScsiSystem> scsi = makeScsiSystem(HomeDirectory.data(), ImageFolders.data(), error, leftOut);
    if (!scsi) {
        LOG_ALWAYS(LogSrv, "*ERROR* Local SCSI devices are not available: %s.", error.c_str());
        delete server;
        return 1;
    }
    for (const std::string& line : leftOut)
        LOG_ALWAYS(LogSrv, "*ERROR* %s.", line.c_str());
    SptiDeviceSource devices(*scsi);
    server->setDeviceSource(&devices);
    server->applyConfig();
    // The frame reaches the server from here on, and deleteServer ends it.
    setServer(server);
    registerDeviceNotifications(*scsi);

    std::unique_ptr<TelnetListener> control;
    std::unique_ptr<BCastListener> broadcastListener;
    serve(*this, *server, control, broadcastListener);

    if (!isConsole())
        setStatus(ServiceStopPending, 3000, 0);
    closeDeviceNotification();
    broadcastListener.reset();
    // A connection still inside a request keeps the listener, and with it the server.
    if (control && control->stop())
        control.reset();
    waitForShutdown(*server, control.get());
    control.reset();
    LOG(1, LogSrv, "Shutdown completed.");
    server->detachAllTargets();
    deleteServer();
    fsync(STDERR_FILENO);
    return 0;
}
