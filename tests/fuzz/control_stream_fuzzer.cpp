// The control protocol as a peer reaches it: each input is the byte stream one peer sends on one
// TCP connection to a control listener on loopback, in front of a server over scripted drives
// whose configuration file lives in a temporary folder. The password is fixed, so a
// stream can log on and reach every command. The first byte picks the logon mode the server is
// set to (odd: CHAP, even: the plain logon); the rest is the stream.
//
// What a command may reach stays in the fuzzer: the drives are scripted, ImageFolders is empty
// so no file becomes a device, no provider is loaded, and the process runs in a network
// namespace of its own with only loopback, so an iSNS server set by a command is not reached.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ConfSettings.h"
#include "DefaultSettings.h"
#include "FreePort.h"
#include "FuzzLog.h"
#include "PasswordDigest.h"
#include "PollFor.h"
#include "PrivateLoopback.h"
#include "ProductText.h"
#include "RunOptions.h"
#include "ScriptedDrives.h"
#include "TelnetListener.h"
#include "TempFolder.h"
#include "UniqueFd.h"
#include "XmlDocument.h"
#include "iScsiServer.h"

namespace {

constexpr int IoTimeoutMs = 2000;
// Past this the input is cut off: the listener's stop ends what still runs, such as the waits
// that failed logons earn.
constexpr int64_t StreamLimitMs = 300;
constexpr int ConnectTries = 20000;

const char* const Mode[] = {"simple", "chap"};
const char* const ConfigName = "HalvexLite.cfg";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool startsWith(const char* text, const char* mark)
{
    return std::strncmp(text, mark, std::strlen(mark)) == 0;
}

// The text of a line after its time and thread, from its category on, as isAssertionLine
// finds it: what a peer sends only ever comes later in a line.
const char* lineText(const char* text)
{
    for (int spaces = 0; spaces < 3 && text; ++spaces) {
        text = std::strchr(text, ' ');
        if (text)
            ++text;
    }
    return text ? text : "";
}

// Beside failed assertions: a connection or the listener that outlived the stop, and an
// exception that a command handler caught, whose report would be written next.
void controlLogSink(const char* text, int length)
{
    const char* body = lineText(text);
    bool finding = isAssertionLine(text) || startsWith(body, "conf: Cannot stop control thread") ||
                   startsWith(body, "conf: Listener: Cannot stop worker thread") ||
                   startsWith(body, "debug: The program encountered a serious error");
    if (!finding)
        return;
    std::fwrite(text, 1, size_t(length), stderr);
    std::abort();
}

int freeTcpPort()
{
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(0);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The password is stored digested already, so reading the file does not save it again.
std::string configuration(bool chap)
{
    return std::string("<configuration>\n<parameters><authentication><Login value=\"admin\"/><Password value=\"") +
           digestPassword(String("secret")).data() + "\"/><CtlAuthMode value=\"" + Mode[chap] +
           "\"/><CtlAuthServerName value=\"server\"/><CtlAuthServerSecret value=\"serversecret1\"/>"
           "<CtlAuthClientName value=\"client\"/><CtlAuthClientSecret value=\"clientsecret1\"/>"
           "</authentication></parameters>\n<devices>\n</devices>\n<permissions/>\n</configuration>\n";
}

// A server and its listener live on from one input to the next while no input could have
// changed them: before a logon a peer changes nothing but the listener's record of failed
// logons, which forgets the input's failures once it is done. What the input built is gone
// before it returns, so that the fuzzer's leak check sees what it left.
class ControlSetup {
public:
    ControlSetup()
    {
        if (m_folder.path().empty())
            fail("no temporary folder");
        m_drives.drives = {{"E:"}, {"F:", "SPTI:CD/DVD", "CD DRIVE", 0, 1}};
        // A log for getlog, with the bytes its sending rewrites.
        static const char Log[] = "first line\r\n\r\nNUL \0 inside\nlast line, no end";
        m_folder.write("service.log", std::string(Log, sizeof Log - 1));
        LogDirectory = String((m_folder.path() + "/").c_str());
        LogFilename = "service.log";
    }
    ~ControlSetup() { stop(); }

    void prepare(bool chap)
    {
        if (!m_listener || m_chap != chap)
            renew(chap);
    }

    // The input's connection is gone; the server is made anew when the input may have changed
    // it or was cut off. Whatever the commands saved must load at the next start.
    void finish(bool renewed)
    {
        if (!renewed) {
            m_listener->deleteConnections();
            m_listener->throttle().succeeded(htonl(INADDR_LOOPBACK));
            return;
        }
        stop();
        XmlDocument saved;
        if (saved.load(m_folder.file(ConfigName)))
            fail(("the saved configuration does not load: " + saved.errorText()).c_str());
        renew(m_chap);
    }

    UniqueFd connect() const
    {
        for (int attempt = 0; attempt < ConnectTries; ++attempt) {
            UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address = loopbackAddress(m_port);
            if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return s;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        fail("the control listener does not listen");
    }

private:
    // A server as a fresh run has it. The listener's stop ends every connection, whatever it
    // waits for.
    void renew(bool chap)
    {
        stop();
        resetSettings();
        quietFuzzLog();
        setDebugOutputSink(controlLogSink);
        std::string path = m_folder.write(ConfigName, configuration(chap));
        m_server = std::make_unique<iScsiServer>(String(path.c_str()));
        if (!m_server->readConfig())
            fail("the fuzzer's configuration does not read");
        m_server->setDeviceSource(&m_drives);
        m_server->applyConfig();
        m_listener = std::make_unique<TelnetListener>(*m_server, String("127.0.0.1"), m_port);
        m_chap = chap;
    }

    void stop()
    {
        m_listener.reset();
        m_server.reset();
    }

    TempFolder m_folder;
    ScriptedDrives m_drives;
    int m_port = freeTcpPort();
    bool m_chap = false;
    std::unique_ptr<iScsiServer> m_server;
    std::unique_ptr<TelnetListener> m_listener;
};

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int msLeft(int64_t deadline)
{
    int64_t left = deadline - nowMs();
    return left > 0 ? int(left < IoTimeoutMs ? left : IoTimeoutMs) : 0;
}

// Sends the stream while reading what comes back, so that neither side blocks the other;
// then reads until the service closes (true) or the time is up.
bool exchange(int s, const uint8_t* data, size_t size, int64_t deadline, std::string& received)
{
    char buffer[65536];
    bool writing = true;
    for (;;) {
        if (writing && size == 0) {
            ::shutdown(s, SHUT_WR);
            writing = false;
        }
        pollfd p{s, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (pollFor(&p, 1, msLeft(deadline)) != 1)
            return false;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0)
                return true;
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (got > 0)
                received.append(buffer, size_t(got));
        }
        if (writing && (p.revents & POLLOUT)) {
            ssize_t sent = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                writing = false;
            if (sent > 0) {
                data += sent;
                size -= size_t(sent);
            }
        }
    }
}

// Closes with a reset, so that no closed connection of the fuzzer waits out its time on the port.
void closeAtOnce(UniqueFd& s)
{
    linger now{1, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    s.reset();
}

std::string banner()
{
    return std::string("\x1b[2J") + ProductLine + "\r\n" + NoticeLine + "\r\n\r\n\r\n";
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietFuzzLog();
    // Loopback only: nothing a command sets reaches another host.
    if (!enterPrivateLoopback())
        fail("the control fuzzer needs a network namespace of its own");
    // Every change of the configuration is saved with fsync: on tmpfs that costs nothing.
    if (::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return -1;
    static ControlSetup setup;
    static const std::string Banner = banner();
    setup.prepare((data[0] & 1) != 0);
    UniqueFd s = setup.connect();
    std::string received;
    bool ended = exchange(s.get(), data + 1, size - 1, nowMs() + StreamLimitMs, received);
    closeAtOnce(s);
    if (ended && received.compare(0, Banner.size(), Banner) != 0)
        fail("a connection ended without the banner");
    // A logon answers with these bytes (so does a logout, which changes nothing).
    setup.finish(!ended || received.find("200 Completed.\r\n\r\n\r\n") != std::string::npos);
    return 0;
}
