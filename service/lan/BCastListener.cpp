#include "BCastListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ConfSettings.h"
#include "CrashDump.h"
#include "DiscoveryDatagram.h"
#include "LineRateLimit.h"
#include "LogMessage.h"
#include "Parse.h"
#include "SharedLineRateLimit.h"
#include "UniqueFd.h"

namespace {

constexpr size_t ReceiveSize = 2048;
constexpr uint32_t RetryMs = 100;
constexpr int PeerLineBurst = 10;
constexpr int64_t PeerLineIntervalMs = 1000;

// Errors after which the socket still receives: the responder waits a little and goes on.
bool isTransientError(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNREFUSED ||
           error == EHOSTUNREACH || error == ENETUNREACH || error == ENOMEM || error == ENOBUFS;
}

String addressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return String(text);
}

}

struct BCastListener::State {
    State(const String& interface, int port) : interface(interface), port(port) {}

    String interface;
    int port;
    Event stop{true, false};
    LineRateLimit invalidLines{PeerLineBurst, PeerLineIntervalMs};
    // A forged source (port 0, say) makes every reply fail.
    LineRateLimit sendErrorLines{PeerLineBurst, PeerLineIntervalMs};
};

namespace {

bool bindTo(int socket, const BCastListener::State& state)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(state.port));
    if (inet_pton(AF_INET, state.interface.data(), &local.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// True when the line may be written; the count of lines left out before it goes first.
bool mayLog(LineRateLimit& limit, const char* what)
{
    if (!limit.allow(monotonicMs()))
        return false;
    if (int suppressed = limit.takeSuppressed())
        LOG_ALWAYS(LogBc, "%d %s were not logged.", suppressed, what);
    return true;
}

void logInvalid(BCastListener::State& state, const sockaddr_in& from, long length)
{
    if (!mayLog(state.invalidLines, "invalid UDP datagrams"))
        return;
    LOG_ALWAYS(LogBc, "Received invalid UDP broadcast from %s:%d len=%d!", addressText(from).data(),
               ntohs(from.sin_port), int(length));
}

void answer(int socket, BCastListener::State& state, uint8_t* buffer, const sockaddr_in& from, long length)
{
    String source = addressText(from);
    LOG_PEER(2, LogBc, "Received UDP broadcast Request from %s:%d len=%d.", source.data(), ntohs(from.sin_port),
        int(length));
    buildDiscoveryReply(buffer, Port);
    if (::sendto(socket, buffer, DiscoveryDatagramSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                 sizeof from) < 0) {
        int error = errno;
        if (mayLog(state.sendErrorLines, "send errors"))
            LOG_ALWAYS(LogBc, "Send response error: %u !", unsigned(error));
        return;
    }
    LOG_PEER(2, LogBc, "Sent UDP response to %s:%d len=%d.", source.data(), ntohs(from.sin_port),
        int(DiscoveryDatagramSize));
}

// Waits for a datagram or the stop; false when the responder is to end.
bool waitReadable(int socket, BCastListener::State& state)
{
    pollfd fds[2] = {{socket, POLLIN, 0}, {state.stop.waitFd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            LOG_ALWAYS(LogBc, "Socket error: %u", unsigned(errno));
            return false;
        }
    }
    return fds[1].revents == 0;
}

}

BCastListener::BCastListener(const String& interface, int port) : m_state(std::make_shared<State>(interface, port))
{
    auto* parameter = new std::shared_ptr<State>(m_state);
    if (!m_thread.start(0, threadEntry, parameter))
        delete parameter;
}

BCastListener::~BCastListener()
{
    FUNC_TRACE("BCastListener::~BCastListener");
    m_state->stop.set();
    if (m_thread.isOk() && waitOne(m_thread, StopWaitMs) != 0) {
        LOG_ALWAYS(LogBc, "Cannot stop BCast thread, terminating it...");
        m_thread.abandon();
    }
}

uint32_t BCastListener::threadEntry(void* parameter)
{
    std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(parameter));
    guardThread([&] { listenConnections(**state); },
                [](unsigned code) {
                    LOG_ALWAYS(LogBc, "Stopping the discovery responder because of exception %x.", code);
                    _exit(1);
                });
    return 0;
}

void BCastListener::listenConnections(State& state)
{
    FUNC_TRACE("BCastListener::listenConnections");
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isOk()) {
        LOG_ALWAYS(LogBc, "socket() failed: %s.", systemErrorText(errno).data());
        return;
    }
    if (!bindTo(socket.get(), state)) {
        LOG_ALWAYS(LogBc, "bind() failed: %s.", systemErrorText(errno).data());
        LOG(1, LogBc, "Stop listening to UDP packets.");
        return;
    }
    LOG(1, LogBc, "Waiting for a UDP packets at %s:%d...", state.interface.data(), state.port);
    uint8_t buffer[ReceiveSize];
    while (waitReadable(socket.get(), state)) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        long length = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) {
            int error = errno;
            if (!isTransientError(error)) {
                LOG_ALWAYS(LogBc, "Socket error: %u", unsigned(error));
                break;
            }
            if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
                waitOne(state.stop, RetryMs);
            continue;
        }
        if (length == 0)
            LOG_PEER(1, LogBc, "len == 0");
        else if (isDiscoveryRequest(buffer, size_t(length)))
            answer(socket.get(), state, buffer, from, length);
        else
            logInvalid(state, from, length);
    }
    LOG(1, LogBc, "Stop listening to UDP packets.");
}
