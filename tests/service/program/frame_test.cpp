#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DeviceEvent.h"
#include "HalvexService.h"
#include "ServiceError.h"

namespace {

std::string join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : "|") + w;
    return text;
}

// Records what the frame asks of the manager; service mode runs the service main at once.
class FakeManager : public ServiceManager {
public:
    int openManager() override { return 0; }
    int openService(const std::string&) override { return 0; }
    int createService(const ServiceConfig& config) override
    {
        calls.push_back("create:" + config.name);
        created = config;
        return 0;
    }
    int describeService(const std::string&, const std::string& text) override
    {
        description = text;
        return 0;
    }
    int deleteService(const std::string& name) override
    {
        calls.push_back("delete:" + name);
        return 0;
    }
    int startService(const std::string& name) override
    {
        calls.push_back("start:" + name);
        return ServiceErrorAlreadyRunning;
    }
    int controlService(const std::string& name, uint32_t control, ServiceStatus&) override
    {
        calls.push_back("control" + std::to_string(control) + ":" + name);
        return ServiceErrorNotActive;
    }
    int queryStatus(const std::string&, ServiceStatus& status) override
    {
        status = ServiceStatus();
        return 0;
    }
    int writeCommandLine(const std::string&, const std::vector<std::string>& arguments) override
    {
        commandLine = arguments;
        return 0;
    }
    int readCommandLine(const std::string&, std::vector<std::string>& arguments) override
    {
        arguments = commandLine;
        return 0;
    }
    int runDispatcher(const std::string& name, ServiceMainFunction serviceMain) override
    {
        calls.push_back("dispatch:" + name);
        std::string started = startedAs;
        char* argv[] = {started.data(), nullptr};
        serviceMain(1, argv);
        return 0;
    }
    int registerControlHandler(const std::string& name, ServiceControlHandler, void* context,
                               ServiceStatusHandle& handle) override
    {
        calls.push_back("register:" + name);
        handlerContext = context;
        handle = 7;
        return 0;
    }
    int setStatus(ServiceStatusHandle handle, const ServiceStatus& status) override
    {
        EXPECT_EQ(handle, 7);
        reports.push_back(status);
        return 0;
    }

    std::vector<std::string> calls;
    ServiceConfig created;
    std::string description;
    std::vector<std::string> commandLine;
    std::string startedAs = "AsStarted";
    void* handlerContext = nullptr;
    std::vector<ServiceStatus> reports;
};

const ServiceInfo RecordingInfo = {
    "Recorder", "Recording Service", "Records.", 0xF01FF, ServiceWin32OwnProcess, 2, 1, nullptr, nullptr,
};

// A service whose run reports as the run sequence does and returns a failure code.
class RecordingService : public NtService {
public:
    explicit RecordingService(ServiceManager& manager) : NtService(manager) {}

    const ServiceInfo& getServiceInfo() const override { return RecordingInfo; }
    void printUsage() override { usagePrinted = true; }
    int run(int argc, char** argv) override
    {
        ranInConsole = isConsole();
        for (int i = 0; i < argc; ++i)
            runArgs.push_back(argv[i]);
        EXPECT_EQ(argv[argc], nullptr);
        if (!isConsole()) {
            setStatus(ServiceStartPending, 5000, 0);
            setStatus(ServiceRunning, 3000, 0);
            setStatus(ServiceStopPending, 3000, 0);
        }
        return 5;
    }
    void stop() override
    {
        NtService::stop();
        stopped = true;
    }
    void pause() override { paused = true; }
    void resume() override { resumed = true; }
    void shutdown() override { shutDown = true; }
    uint32_t OnDeviceEvent(uint32_t eventType, void*) override
    {
        deviceEventType = eventType;
        return 0x1234;
    }

    bool usagePrinted = false;
    bool ranInConsole = false;
    std::vector<std::string> runArgs;
    bool stopped = false;
    bool paused = false;
    bool resumed = false;
    bool shutDown = false;
    uint32_t deviceEventType = 0;
};

// Like a process's argv, the words outlive the call: the service keeps pointers into them
// (until the next call).
int process(NtService& service, std::vector<std::string> args)
{
    static std::vector<std::string> words;
    words = std::move(args);
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return service.processCommandLine(int(words.size()), argv.data());
}

std::string selfPath()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? size_t(n) : 0);
}

}

TEST(NtService, CommandLineChoosesActionAndKeepsTheRest)
{
    struct Case {
        std::vector<std::string> args;
        const char* calls;   // manager calls, "usage", or "console"
        const char* name;    // effective name afterwards
        const char* runArgs; // what a console run saw
    };
    const Case cases[] = {
        {{}, "dispatch:Recorder|register:AsStarted", "AsStarted", ""},
        {{"--console", "a", "--b"}, "console", "Recorder", "prog|a|--b"},
        {{"--consolex", "--console"}, "console", "Recorder", "prog|--consolex"},
        {{"--Console", "--console"}, "console", "Recorder", "prog|--Console"},
        {{"-help", "--console", "9300"}, "console", "Recorder", "prog|-help|9300"},
        {{"--install", "--console"}, "console", "Recorder", "prog"},
        {{"--console", "--start"}, "start:Recorder", "Recorder", ""},
        {{"--name", "X", "--stop"}, "control1:X", "X", ""},
        {{"--stop", "--name", "X", "--uninstall"}, "control1:X|delete:X", "X", ""},
        {{"--install", "--name", "Other", "-cmy.cfg", "9300"}, "create:Other", "Other", ""},
        {{"/?", "--console"}, "usage", "Recorder", ""},
        {{"-h"}, "usage", "Recorder", ""},
        {{"/h", "--install"}, "usage", "Recorder", ""},
        {{"--help", "--start"}, "usage", "Recorder", ""},
        {{"--install", "--login"}, "usage", "Recorder", ""},
        {{"--start", "--name"}, "usage", "Recorder", ""},
        {{"--console", "--password", "--name", "x"}, "console", "Recorder", "prog|x"},
    };
    for (const Case& c : cases) {
        std::string label = join(c.args);
        FakeManager manager;
        RecordingService service(manager);
        int result = process(service, c.args);
        std::string calls = join(manager.calls);
        if (service.usagePrinted)
            calls = "usage";
        else if (service.ranInConsole)
            calls = "console";
        EXPECT_EQ(calls, c.calls) << label;
        EXPECT_EQ(result, service.ranInConsole ? 5 : 0) << label;
        EXPECT_STREQ(service.serviceName(), c.name) << label;
        if (service.ranInConsole) {
            EXPECT_EQ(join(service.runArgs), c.runArgs) << label;
        }
    }
}

TEST(NtService, InstallStoresIdentityAndArguments)
{
    FakeManager manager;
    RecordingService service(manager);
    ASSERT_EQ(process(service, {"--install", "--name", "Other", "-cmy.cfg", "--display", "Shown", "--login", "svc",
                                "--password", "secret", "9300"}),
              0);
    EXPECT_EQ(manager.created.name, "Other");
    EXPECT_EQ(manager.created.displayName, "Shown");
    EXPECT_EQ(manager.created.imagePath, "\"" + selfPath() + "\"");
    EXPECT_EQ(manager.created.account, "svc");
    EXPECT_EQ(manager.created.startType, 2u);
    EXPECT_EQ(manager.description, "Records.");
    EXPECT_EQ(manager.commandLine, (std::vector<std::string>{selfPath(), "-cmy.cfg", "9300"}));
}

TEST(NtService, StoredCommandLineDropsWhatDoesNotFit)
{
    FakeManager manager;
    RecordingService service(manager);
    std::string big(4096 - selfPath().size() - 4, 'b');
    ASSERT_EQ(process(service, {"--install", "-x", big, "-y"}), 0);
    // path, "-x" and "-y" with their NULs and the final NUL leave no room for the long one.
    EXPECT_EQ(manager.commandLine, (std::vector<std::string>{selfPath(), "-x", "-y"}));
}

TEST(NtService, ServiceModeRunsStoredArgumentsAndReportsTheCheckpointSequence)
{
    FakeManager manager;
    manager.commandLine = {"/opt/halvex/prog", "-cmy.cfg", "9300"};
    RecordingService service(manager);
    ASSERT_EQ(process(service, {"ignored-by-the-run"}), 0);
    EXPECT_EQ(join(service.runArgs), "/opt/halvex/prog|-cmy.cfg|9300");

    struct Report { uint32_t state, checkpoint, waitHint, controls; };
    const Report expected[] = {
        {ServiceStartPending, 1, 3000, 0},
        {ServiceStartPending, 2, 5000, 0},
        {ServiceRunning, 0, 3000, ServiceAcceptStop | ServiceAcceptShutdown},
        {ServiceStopPending, 3, 3000, ServiceAcceptStop | ServiceAcceptShutdown},
        {ServiceStopped, 0, 3000, ServiceAcceptStop | ServiceAcceptShutdown},
    };
    ASSERT_EQ(manager.reports.size(), std::size(expected));
    for (size_t i = 0; i < manager.reports.size(); ++i) {
        const ServiceStatus& s = manager.reports[i];
        EXPECT_EQ(s.currentState, expected[i].state) << i;
        EXPECT_EQ(s.checkPoint, expected[i].checkpoint) << i;
        EXPECT_EQ(s.waitHint, expected[i].waitHint) << i;
        EXPECT_EQ(s.controlsAccepted, expected[i].controls) << i;
        EXPECT_EQ(s.serviceType, ServiceWin32OwnProcess) << i;
    }
    // The run returned 5; STOPPED still carries exit code 0.
    EXPECT_EQ(manager.reports.back().win32ExitCode, 0u);
    EXPECT_EQ(manager.reports.back().serviceSpecificExitCode, 0u);
    EXPECT_EQ(waitOne(service.stoppedEvent(), 0), 0);
}

TEST(NtService, StatusWithExitCodeIsServiceSpecific)
{
    FakeManager manager;
    RecordingService service(manager);
    process(service, {});
    service.setStatus(ServiceStopped, 0, 42);
    EXPECT_EQ(manager.reports.back().win32ExitCode, ErrorServiceSpecific);
    EXPECT_EQ(manager.reports.back().serviceSpecificExitCode, 42u);
    service.setStatus(ServiceStopPending, 0, 0);
    EXPECT_EQ(waitOne(service.stoppedEvent(), 0), WaitTimeout);
}

TEST(NtService, ControlCodes)
{
    struct Case {
        uint32_t control;
        uint32_t result;
        const char* effect;
    };
    const Case cases[] = {
        {ServiceControlStop, 0, "stop"},
        {ServiceControlPause, 120, ""},
        {ServiceControlContinue, 120, ""},
        {ServiceControlInterrogate, 0, "report"},
        {ServiceControlShutdown, 0, "shutdown"},
        {ServiceControlDeviceEvent, 0x1234, "device"},
        {6, 120, ""},
        {0x80, 120, ""},
    };
    for (const Case& c : cases) {
        FakeManager manager;
        RecordingService service(manager);
        process(service, {});
        service.setStatus(ServiceRunning, 3000, 0);
        size_t reportsBefore = manager.reports.size();
        int marker = 0;
        uint32_t result = NtService::controlHandler(c.control, 0x8000, &marker, manager.handlerContext);
        EXPECT_EQ(result, c.result) << c.control;
        std::string effect;
        if (service.stopped)
            effect = "stop";
        if (service.shutDown)
            effect = "shutdown";
        if (service.deviceEventType == 0x8000)
            effect = "device";
        if (effect.empty() && manager.reports.size() > reportsBefore)
            effect = "report";
        EXPECT_EQ(effect, c.effect) << c.control;
        EXPECT_FALSE(service.paused || service.resumed) << c.control;
        if (c.control == ServiceControlStop) {
            EXPECT_EQ(manager.reports.back().currentState, ServiceStopPending);
            service.setStatus(ServiceStopped, 3000, 0);
        }
        if (c.control == ServiceControlInterrogate) {
            EXPECT_EQ(manager.reports.back().currentState, ServiceRunning);
            EXPECT_EQ(manager.reports.back().waitHint, 3000u);
        }
    }
}

TEST(NtServiceDeathTest, WatchdogEndsAStopThatDoesNotFinish)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeManager manager;
            RecordingService service(manager);
            process(service, {});
            service.setWatchdogTimeout(50);
            service.setStatus(ServiceRunning, 3000, 0);
            service.stop();
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        testing::ExitedWithCode(WatchdogExitCode), "watchdog: Failed to stop the service\\.");
}

TEST(NtService, WatchdogLetsAFinishedStopBe)
{
    FakeManager manager;
    RecordingService service(manager);
    process(service, {});
    service.setWatchdogTimeout(50);
    service.stop();
    service.setStatus(ServiceStopped, 3000, 0);
    // Past the time-out: still here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SUCCEED();
}

TEST(NtServiceDeathTest, ConsoleWatchdogWaitsForTheEndOfTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A console stop is not reported, and the run's end, not a status, disarms the watchdog.
    EXPECT_EXIT(
        {
            FakeManager manager;
            RecordingService service(manager);
            process(service, {"--console"});
            service.setWatchdogTimeout(50);
            service.stoppedEvent().reset();
            service.stop();
            if (manager.reports.empty())
                std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        testing::ExitedWithCode(WatchdogExitCode), "watchdog: Failed to stop the service\\.");
}

namespace {

class FakeServer : public ServerControl {
public:
    explicit FakeServer(std::vector<std::string>& log) : m_log(log) {}
    ~FakeServer() override { m_log.push_back("deleted"); }
    void stop() override { m_log.push_back("stop"); }
    uint32_t OnDeviceInterfaceChange(uint32_t eventType, void*) override
    {
        m_log.push_back("interface:" + std::to_string(eventType));
        return 11;
    }
    uint32_t OnDeviceHandleChange(uint32_t eventType, void*) override
    {
        m_log.push_back("handle:" + std::to_string(eventType));
        return 22;
    }

private:
    std::vector<std::string>& m_log;
};

}

TEST(HalvexService, IdentityAndUsage)
{
    FakeManager manager;
    HalvexService service(manager);
    const ServiceInfo& info = service.getServiceInfo();
    EXPECT_STREQ(info.name, "HalvexServiceLite");
    EXPECT_STREQ(info.displayName, "Halvex Service Lite");
    EXPECT_STREQ(info.description, "Enables network access to local CD/DVD devices via iSCSI protocol.");
    EXPECT_EQ(info.desiredAccess, 0xF01FFu);
    EXPECT_EQ(info.serviceType, 0x10u);
    EXPECT_EQ(info.startType, 2u);
    EXPECT_EQ(info.errorControl, 1u);
    EXPECT_EQ(info.loadOrderGroup, nullptr);
    EXPECT_EQ(info.dependencies, nullptr);
}

TEST(HalvexService, StopShutdownAndDeviceEventsReachTheServer)
{
    FakeManager manager;
    std::vector<std::string> log;
    {
        HalvexService service(manager);
        process(service, {});
        service.setServer(new FakeServer(log));

        service.shutdown();
        EXPECT_EQ(join(log), "stop");
        EXPECT_TRUE(manager.reports.empty() || manager.reports.back().currentState != ServiceStopPending);

        DeviceEventHeader header{sizeof(DeviceEventHeader), DeviceTypeInterface, 0};
        EXPECT_EQ(service.OnDeviceEvent(0x8000, &header), 11u);
        header.deviceType = DeviceTypeHandle;
        EXPECT_EQ(service.OnDeviceEvent(0x8004, &header), 22u);
        header.deviceType = 2;
        EXPECT_EQ(service.OnDeviceEvent(0x8000, &header), 120u);
        EXPECT_EQ(service.OnDeviceEvent(0x8000, nullptr), 0u);
        EXPECT_EQ(join(log), "stop|interface:32768|handle:32772");

        service.setWatchdogTimeout(60000);
        service.stop();
        EXPECT_EQ(manager.reports.back().currentState, ServiceStopPending);
        EXPECT_EQ(join(log), "stop|interface:32768|handle:32772|stop");
        service.setStatus(ServiceStopped, 3000, 0);
    }
    // The service object deletes a server that still exists.
    EXPECT_EQ(log.back(), "deleted");
}

TEST(HalvexService, DeletedServerIsNoLongerReached)
{
    FakeManager manager;
    std::vector<std::string> log;
    HalvexService service(manager);
    service.setServer(new FakeServer(log));
    service.deleteServer();
    service.shutdown();
    DeviceEventHeader header{sizeof(DeviceEventHeader), DeviceTypeInterface, 0};
    EXPECT_EQ(service.OnDeviceEvent(0x8000, &header), 0u);
    EXPECT_EQ(join(log), "deleted");
}
