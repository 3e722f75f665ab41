#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "IsnsRegistrar.h"
#include "LogMessage.h"

extern char** environ;

namespace {

std::mutex linesLock;
std::string lines;

void capture(const char* text, int length)
{
    std::lock_guard<std::mutex> guard(linesLock);
    lines.append(text, size_t(length));
}

bool found(const std::string& text)
{
    std::lock_guard<std::mutex> guard(linesLock);
    return lines.find(text) != std::string::npos;
}

// isnsd on a loopback port of its own, with a database in a folder of its own.
class IsnsdPeer {
public:
    IsnsdPeer()
    {
        char folder[] = "/tmp/isnsd-XXXXXX";
        m_folder = mkdtemp(folder);
        port = freePort();
        std::ofstream(m_folder + "/isnsd.conf")
            << "SourceName = iqn.2026-12.example.isns:server\nDatabase = " << m_folder << "/db\n"
            << "PIDFile = " << m_folder << "/isnsd.pid\nControlSocket = " << m_folder << "/control\n"
            << "Security = 0\nSLPRegister = 0\nDefaultDiscoveryDomain = 1\nRegistrationPeriod = 0\n"
            << "BindAddress = 127.0.0.1:" << port << "\n";
        std::ofstream(m_folder + "/isnsadm.conf") << "SourceName = iqn.2026-12.example.isns:admin\nControlSocket = "
                                                  << m_folder << "/control\nSecurity = 0\n";
        start();
    }
    ~IsnsdPeer()
    {
        stop();
        std::system(("rm -rf " + m_folder).c_str());
    }

    // The server keeps its database from one run to the next.
    void start()
    {
        std::string config = m_folder + "/isnsd.conf";
        const char* argv[] = {"isnsd", "--config", config.c_str(), "--foreground", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        started = posix_spawnp(&m_pid, "isnsd", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    void stop()
    {
        if (!started)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        started = false;
        std::remove((m_folder + "/control").c_str());
        std::remove((m_folder + "/isnsd.pid").c_str());
    }

    // isnsadm's listing of one kind of object.
    std::string list(const char* kind) const
    {
        std::string command = "isnsadm --config " + m_folder + "/isnsadm.conf --local --list " + kind + " 2>/dev/null";
        std::string text;
        if (FILE* out = popen(command.c_str(), "r")) {
            char buffer[512];
            while (size_t got = fread(buffer, 1, sizeof buffer, out))
                text.append(buffer, got);
            pclose(out);
        }
        return text;
    }

    // Removes a node behind the registrar's back, as an administrator or an expiry would.
    void deregister(const char* name) const
    {
        std::string command = "isnsadm --config " + m_folder + "/isnsadm.conf --local --deregister iscsi-name=" +
                              name + " >/dev/null 2>&1";
        std::system(command.c_str());
    }

    // Bounded wait until the control socket answers and the server's port takes connections:
    // under load the files are there before the port is.
    bool ready() const
    {
        for (int i = 0; i < 100; ++i) {
            if (access((m_folder + "/control").c_str(), F_OK) == 0 && access((m_folder + "/isnsd.pid").c_str(), F_OK) == 0 &&
                accepts())
                return true;
            usleep(50000);
        }
        return false;
    }

    int port = 0;
    bool started = false;

private:
    bool accepts() const
    {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return connected;
    }

    std::string m_folder;
    pid_t m_pid = 0;
};

TEST(IsnsRegistrar, RemovingTheFirstNodeMakesTheNextOneTheSourceAndKeepsTheOthers)
{
    IsnsdPeer isnsd;
    ASSERT_TRUE(isnsd.started) << "peer test: isnsd not found; run tools/setup";
    ASSERT_TRUE(isnsd.ready()) << "isnsd did not start";
    int level = LogLevel;
    uint32_t mask = LogMask;
    LogLevel = 1;
    LogMask = (0x1FFFFF | LogMaskNoStderr) & ~LogMaskNoDebugger;
    lines.clear();
    setDebugOutputSink(capture);

    IsnsRegistrar registrar(String("127.0.0.1"), isnsd.port, String("Halvex iSCSI Target test:9260"),
                            {0xC0000201, 0xC0000203});
    registrar.registerTarget(String("iqn.2026-12.example.halvex:a"), String("E:"), 9260);
    registrar.registerTarget(String("iqn.2026-12.example.halvex:b"), String("F:"), 9260);
    registrar.unregisterTarget(String("iqn.2026-12.example.halvex:a"));
    registrar.registerTarget(String("iqn.2026-12.example.halvex:c"), String("G:"), 9260);

    setDebugOutputSink(nullptr);
    LogLevel = level;
    LogMask = mask;
    EXPECT_TRUE(found("First iSNS node name 'iqn.2026-12.example.halvex:b'"));
    EXPECT_FALSE(found("Error"));
    std::string nodes = isnsd.list("nodes");
    EXPECT_EQ(nodes.find("halvex:a\""), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("iSCSI name = \"iqn.2026-12.example.halvex:b\""), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("iSCSI name = \"iqn.2026-12.example.halvex:c\""), std::string::npos) << nodes;
    std::string portals = isnsd.list("portals");
    EXPECT_NE(portals.find("Portal IP address = 192.0.2.1\n"), std::string::npos) << portals;
    EXPECT_NE(portals.find("Portal IP address = 192.0.2.3\n"), std::string::npos) << portals;
}

// A server refuses a registration whose source it does not know.
TEST(IsnsRegistrar, ANameWhoseDeregistrationFailedIsNoLongerTheSource)
{
    IsnsdPeer isnsd;
    ASSERT_TRUE(isnsd.started) << "peer test: isnsd not found; run tools/setup";
    ASSERT_TRUE(isnsd.ready()) << "isnsd did not start";
    int level = LogLevel;
    uint32_t mask = LogMask;
    LogLevel = 1;
    LogMask = (0x1FFFFF | LogMaskNoStderr) & ~LogMaskNoDebugger;
    lines.clear();
    setDebugOutputSink(capture);

    IsnsRegistrar registrar(String("127.0.0.1"), isnsd.port, String("Halvex iSCSI Target test:9260"), {0xC0000201});
    registrar.registerTarget(String("iqn.2026-12.example.halvex:a"), String("E:"), 9260);
    registrar.registerTarget(String("iqn.2026-12.example.halvex:b"), String("F:"), 9260);
    // The node goes while the server cannot be reached for its deregistration.
    isnsd.deregister("iqn.2026-12.example.halvex:a");
    isnsd.stop();
    registrar.unregisterTarget(String("iqn.2026-12.example.halvex:a"));
    isnsd.start();
    ASSERT_TRUE(isnsd.ready()) << "isnsd did not start again";
    registrar.registerTarget(String("iqn.2026-12.example.halvex:c"), String("G:"), 9260);

    setDebugOutputSink(nullptr);
    LogLevel = level;
    LogMask = mask;
    EXPECT_TRUE(found("Error connecting  to iSNS server")) << lines;
    EXPECT_TRUE(found("First iSNS node name 'iqn.2026-12.example.halvex:b'")) << lines;
    EXPECT_FALSE(found("Error registering")) << lines;
    std::string nodes = isnsd.list("nodes");
    EXPECT_NE(nodes.find("iSCSI name = \"iqn.2026-12.example.halvex:c\""), std::string::npos) << nodes;
}

TEST(IsnsRegistrar, AnUnreachableServerIsLoggedOncePerRegistration)
{
    lines.clear();
    setDebugOutputSink(capture);
    IsnsRegistrar registrar(String("127.0.0.1"), freePort(), String("e"), {});
    registrar.registerTarget(String("iqn.x:a"), String("E:"), 9260);
    setDebugOutputSink(nullptr);
    EXPECT_TRUE(found("Error connecting  to iSNS server. Error 4"));
}

}
