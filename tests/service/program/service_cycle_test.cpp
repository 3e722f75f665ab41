// The frame and the file-backed manager end to end: the test service is installed, started,
// stopped and removed through its own command line against a temporary manager root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FileServiceManager.h"
#include "ServiceError.h"

namespace {

const std::string TestServicePath = TEST_SERVICE;
const std::string ServicePath = SERVICE_PROGRAM;

struct Outcome {
    int exitCode = -1;
    std::string output;
};

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, bool withRoot, const std::string& root,
          const std::string& notifySocket = "")
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (withRoot)
                setenv("HALVEX_SERVICE_ROOT", root.c_str(), 1);
            else
                unsetenv("HALVEX_SERVICE_ROOT");
            unsetenv("HALVEX_SCM_FD");
            if (notifySocket.empty())
                unsetenv("NOTIFY_SOCKET");
            else
                setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
            // The database must not take its permissions from the caller's umask.
            umask(0);
            std::vector<std::string> words = args;
            words.insert(words.begin(), program);
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_output = fds[0];
    }

    pid_t pid() const { return m_pid; }

    Outcome wait()
    {
        Outcome outcome;
        char buffer[4096];
        for (ssize_t n; (n = read(m_output, buffer, sizeof buffer)) > 0;)
            outcome.output.append(buffer, size_t(n));
        close(m_output);
        int status = 0;
        waitpid(m_pid, &status, 0);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
};

std::string readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ServiceCycle : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/halvex-services.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_scratch = pattern;
        m_root = m_scratch + "/db";
    }

    void TearDown() override
    {
        run({"--stop", "--name", "Cycle"});
        std::string command = "rm -rf '" + m_scratch + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    Outcome run(const std::vector<std::string>& args, const std::string& program = TestServicePath)
    {
        return Child(program, args, true, m_root).wait();
    }

    ServiceStatus query()
    {
        FileServiceManager manager(m_root);
        ServiceStatus status;
        EXPECT_EQ(manager.queryStatus("Cycle", status), 0);
        return status;
    }

    // Waits for a state the service reaches by itself; the bound only keeps a broken run finite.
    bool waitForStatus(uint32_t state, uint32_t waitHint)
    {
        for (int i = 0; i < 3000; ++i) {
            ServiceStatus status = query();
            if (status.currentState == state && status.waitHint == waitHint)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string m_scratch;
    std::string m_root;
};

}

TEST_F(ServiceCycle, InstallStartStopUninstall)
{
    std::string report = m_scratch + "/report";
    std::string gate = m_scratch + "/gate";
    Outcome installed = run({"--install", "--name", "Cycle", "-r" + report, "-g" + gate, "9300"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_NE(installed.output.find("'Cycle' service has been installed successfully."), std::string::npos);

    std::string folder = m_root + "/Cycle";
    char resolved[4096];
    ASSERT_NE(realpath(TestServicePath.c_str(), resolved), nullptr);
    std::string stored = std::string(resolved) + '\0' + "-r" + report + '\0' + "-g" + gate + '\0' + "9300" + '\0' + '\0';
    EXPECT_EQ(readAll(folder + "/Parameters/CommandLine"), stored);
    for (const std::string& path : {m_root, folder, folder + "/config", folder + "/Parameters",
                                    folder + "/Parameters/CommandLine"}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 022, 0u) << path;
    }
    EXPECT_EQ(run({"--install", "--name", "Cycle"}).exitCode, 1);
    EXPECT_EQ(query().currentState, ServiceStopped);

    Child starting(TestServicePath, {"--start", "--name", "Cycle"}, true, m_root);
    // The run's own START_PENDING, held there by the gate.
    ASSERT_TRUE(waitForStatus(ServiceStartPending, 5000));
    ServiceStatus pending = query();
    EXPECT_EQ(pending.checkPoint, 2u);
    EXPECT_EQ(pending.controlsAccepted, 0u);
    Outcome early = run({"--stop", "--name", "Cycle"});
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_NE(early.output.find("*ERROR* ControlService failed: " + serviceErrorText(ServiceErrorCannotAcceptControl)),
              std::string::npos)
        << early.output;
    std::ofstream(gate).put('x');
    Outcome started = starting.wait();
    EXPECT_EQ(started.exitCode, 0) << started.output;
    EXPECT_NE(started.output.find("'Cycle' has been started successfully."), std::string::npos) << started.output;
    ServiceStatus running = query();
    EXPECT_EQ(running.currentState, ServiceRunning);
    EXPECT_EQ(running.controlsAccepted, ServiceAcceptStop | ServiceAcceptShutdown);
    std::string reported = readAll(report);
    EXPECT_EQ(reported.substr(0, 13), "mode=service\n");
    EXPECT_EQ(reported.substr(reported.find("\narg=")),
              "\narg=" + std::string(resolved) + "\narg=-r" + report + "\narg=-g" + gate + "\narg=9300\n");

    FileServiceManager manager(m_root);
    ServiceStatus status;
    EXPECT_EQ(manager.controlService("Cycle", ServiceControlInterrogate, status), 0);
    EXPECT_EQ(status.currentState, ServiceRunning);
    EXPECT_EQ(manager.controlService("Cycle", ServiceControlPause, status), ServiceErrorInvalidControl);
    EXPECT_EQ(manager.controlService("Cycle", ServiceControlDeviceEvent, status), ServiceErrorInvalidControl);

    Outcome again = run({"--start", "--name", "Cycle"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.output.find("'Cycle' is already running."), std::string::npos) << again.output;

    Outcome stopped = run({"--stop", "--name", "Cycle"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    EXPECT_NE(stopped.output.find("'Cycle' has been stopped successfully."), std::string::npos) << stopped.output;
    EXPECT_EQ(query().currentState, ServiceStopped);

    Outcome notStarted = run({"--stop", "--name", "Cycle"});
    EXPECT_EQ(notStarted.exitCode, 0);
    EXPECT_NE(notStarted.output.find("'Cycle' has not beed started."), std::string::npos) << notStarted.output;

    ASSERT_EQ(run({"--start", "--name", "Cycle"}).exitCode, 0);
    ASSERT_EQ(query().currentState, ServiceRunning);
    Outcome removed = run({"--uninstall", "--name", "Cycle"});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    size_t stopLine = removed.output.find("'Cycle' has been stopped successfully.");
    size_t removedLine = removed.output.find("'Cycle' has been uninstalled successfully.");
    EXPECT_NE(stopLine, std::string::npos) << removed.output;
    EXPECT_NE(removedLine, std::string::npos) << removed.output;
    EXPECT_LT(stopLine, removedLine);
    EXPECT_FALSE(exists(folder));

    Outcome missing = run({"--uninstall", "--name", "Cycle"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("*ERROR* OpenService failed: "), std::string::npos) << missing.output;
}

TEST_F(ServiceCycle, ServiceThatEndsAtStartIsReportedAsFailed)
{
    // -q: the run returns before it reports RUNNING.
    ASSERT_EQ(run({"--install", "--name", "Cycle", "-q"}).exitCode, 0);
    Outcome started = run({"--start", "--name", "Cycle"});
    EXPECT_EQ(started.exitCode, 1) << started.output;
    EXPECT_NE(started.output.find("*ERROR* Failed to start 'Cycle'."), std::string::npos) << started.output;
    EXPECT_EQ(query().currentState, ServiceStopped);
    EXPECT_EQ(run({"--uninstall", "--name", "Cycle"}).exitCode, 0);
}

TEST_F(ServiceCycle, KilledServiceCountsAsStoppedAndStartsAgain)
{
    std::string report = m_scratch + "/report";
    ASSERT_EQ(run({"--install", "--name", "Cycle", "-r" + report}).exitCode, 0);
    ASSERT_EQ(run({"--start", "--name", "Cycle"}).exitCode, 0);
    std::string reported = readAll(report);
    pid_t pid = pid_t(std::atoi(reported.c_str() + reported.find("pid=") + 4));
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitForStatus(ServiceStopped, 0));

    Outcome started = run({"--start", "--name", "Cycle"});
    EXPECT_EQ(started.exitCode, 0) << started.output;
    EXPECT_NE(started.output.find("'Cycle' has been started successfully."), std::string::npos) << started.output;
    EXPECT_EQ(run({"--uninstall", "--name", "Cycle"}).exitCode, 0);
}

TEST_F(ServiceCycle, UnsafeDatabaseIsRefused)
{
    ASSERT_EQ(run({"--install", "--name", "Cycle"}).exitCode, 0);
    ASSERT_EQ(chmod((m_root + "/Cycle/config").c_str(), 0666), 0);
    Outcome started = run({"--start", "--name", "Cycle"});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_NE(started.output.find("*ERROR* OpenService failed: " + serviceErrorText(ServiceErrorUnsafeDatabase)),
              std::string::npos)
        << started.output;
}

TEST_F(ServiceCycle, StartedFromAPromptFails)
{
    for (const std::string& program : {TestServicePath, ServicePath}) {
        Outcome outcome = run({}, program);
        EXPECT_EQ(outcome.exitCode, 1) << program;
        EXPECT_NE(outcome.output.find("*ERROR* StartServiceCtrlDispatcher failed: " +
                                      serviceErrorText(ServiceErrorNoControllerConnection) + "."),
                  std::string::npos)
            << outcome.output;
    }
}

TEST_F(ServiceCycle, HelpPrintsTheUsage)
{
    const char* const usage =
        "\n"
        "Usage: HalvexServiceLite.exe [service options] [port]\n"
        "\n"
        "  -?, -h, --help            - display this message.\n"
        "\n"
        "Service options:\n"
        "  --console                 - run as usual concole application.\n"
        "  --install                 - installs the service as service \"name\".\n"
        "      --login <name>        - the service account name.\n"
        "      --password <password> - the service account password.\n"
        "  --uninstall               - uninstalls the service \"name\".\n"
        "  --start                   - starts the service \"name\".\n"
        "  --stop                    - stops the service \"name\".\n"
        "  --name <name>             - changes service name to \"name\".\n"
        "  --display <display name>  - changes service display name to \"display name\".\n"
        "\n"
        "  -d                        - detach console (only if --console also used).\n"
        "  -c<config>                - select configuration file. Default is 'HalvexLite.cfg'.\n"
        "  -l<0-3>                   - set level of log messages.\n"
        "  -lm<mask>                 - set mask of log messages.\n"
        "  -lp<prefix>               - set prefix for log files.\n"
        "  -ld<log dir name>         - set directory for log files.\n"
        "  -o                        - redirect log messages to a file.\n"
        "\n"
        "Example:\n"
        "  HalvexServiceLite.exe --console -cHalvexLite.cfg\n";
    for (const char* help : {"--help", "-h", "/?"}) {
        Outcome outcome = run({help}, ServicePath);
        EXPECT_EQ(outcome.exitCode, 0) << help;
        EXPECT_EQ(outcome.output, usage) << help;
    }
}

TEST_F(ServiceCycle, SystemdNotifySocketCarriesTheStatusAndSigtermStops)
{
    std::string gate = m_scratch + "/gate";
    ASSERT_EQ(run({"--install", "--name", "Cycle", "-g" + gate}).exitCode, 0);
    std::string socketPath = m_scratch + "/notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto next = [fd]() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return std::string("(nothing)");
        char buffer[512];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return std::string(buffer, n > 0 ? size_t(n) : 0);
    };

    // Started as systemd starts the unit: service mode, the name on the command line.
    Child service(TestServicePath, {"--name", "Cycle"}, true, m_root, socketPath);
    EXPECT_EQ(next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000\n");
    EXPECT_EQ(next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=5000000\n");
    std::ofstream(gate).put('x');
    EXPECT_EQ(next(), "READY=1\nSTATUS=Running\n");
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000\n");
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000\n");
    EXPECT_EQ(next(), "STATUS=Stopped\n");
    Outcome ended = service.wait();
    EXPECT_EQ(ended.exitCode, 0) << ended.output;
    close(fd);
}
