// The PDU reader and the login text parser, as a peer reaches them: each input is the byte
// stream one initiator sends on one TCP connection to an engine on a loopback port, with a
// RAM disk behind its target so that a login can go on into full feature phase.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ConfSettings.h"
#include "EngineFakes.h"
#include "FreePort.h"
#include "FuzzLog.h"
#include "Handle.h"
#include "PollFor.h"
#include "UniqueFd.h"
#include "iScsiServer.h"

namespace {

constexpr const char* TargetName = "iqn.2026-12.example.halvex:fuzz.ram0";
constexpr int IoTimeoutMs = 2000;
// Far above any teardown: a connection still there after it did not see its peer's close.
constexpr uint32_t TeardownLimitMs = 20000;

class LoopbackEngine {
public:
    LoopbackEngine()
    {
        iScsiPingPeriod = 0;
        Interface = "127.0.0.1";
        exportFakeDevice(m_server, "RAM0", TargetName);
        UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopbackAddress(0);
        ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        Port = m_port;
        probe.reset();
        m_listener = std::thread([this] { m_server.listenConnections("127.0.0.1", m_port); });
        m_listener.detach();
    }

    UniqueFd connect() const
    {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address = loopbackAddress(m_port);
            if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::fprintf(stderr, "the engine does not listen\n");
        std::abort();
    }

    // Every connection and session of the last input is gone.
    void waitForTeardown()
    {
        if (waitOne(m_server.SessionCounter.event(), TeardownLimitMs) == 0)
            return;
        std::fprintf(stderr, "a connection outlived its peer's close\n");
        std::abort();
    }

private:
    iScsiServer m_server{""};
    std::thread m_listener;
    int m_port = 0;
};

void sendAll(int s, const uint8_t* data, size_t size)
{
    while (size) {
        pollfd p{s, POLLOUT, 0};
        if (pollFor(&p, 1, IoTimeoutMs) != 1)
            return;
        ssize_t sent = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (sent <= 0)
            return;
        data += sent;
        size -= size_t(sent);
    }
}

// Reads the engine's answers until it closes, so that it has taken the whole stream first.
void drain(int s)
{
    uint8_t buffer[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (pollFor(&p, 1, IoTimeoutMs) != 1)
            return;
        if (::recv(s, buffer, sizeof buffer, MSG_DONTWAIT) == 0)
            return;
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietFuzzLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LoopbackEngine* engine = new LoopbackEngine;
    {
        UniqueFd s = engine->connect();
        sendAll(s.get(), data, size);
        ::shutdown(s.get(), SHUT_WR);
        drain(s.get());
    }
    engine->waitForTeardown();
    return 0;
}
