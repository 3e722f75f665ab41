#include "TelnetListener.h"

#include <arpa/inet.h>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AcceptRetry.h"
#include "ControlConnection.h"
#include "CrashDump.h"
#include "LogMessage.h"
#include "Parse.h"
#include "SocketIo.h"
#include "UniqueFd.h"

namespace {

constexpr uint32_t ListenerStopWaitMs = 3000;
constexpr uint32_t ConnectionStopWaitMs = 2000;
constexpr unsigned KeepAliveTimeMs = 5000;
constexpr unsigned KeepAliveIntervalMs = 500;
// Connections that room was made from end at once: their descriptors are given back soon
// even when nobody else connects.
constexpr int ReapIntervalMs = 1000;

}

TelnetListener::TelnetListener(iScsiServer& server, const String& interface, int port, const ControlLimits& limits)
    : m_server(server), m_interface(interface), m_port(port), m_limits(limits),
      m_logons(limits.logonCap, limits.logonShare, true, limits.logonGraceMs)
{
    m_thread.start(0, &TelnetListener::threadEntry, this);
}

TelnetListener::~TelnetListener()
{
    if (!stop())
        waitConnections(Infinite);
}

uint32_t TelnetListener::threadEntry(void* parameter)
{
    auto* listener = static_cast<TelnetListener*>(parameter);
    guardThread([listener] { listener->listenConnections(); },
                [](unsigned) {
                    LOG_ALWAYS(LogConf, "Stopping all control connections because of exception.");
                    _exit(1);
                });
    return 0;
}

void TelnetListener::listenConnections()
{
    FUNC_TRACE("TelnetListener::listenConnections");
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        LOG_ALWAYS(LogConf, "socket() failed: %s.", systemErrorText(errno).data());
        LOG(1, LogConf, "Stop listening to control connections.");
        return;
    }
    int on = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(m_port));
    bool valid = inet_pton(AF_INET, m_interface.data(), &address.sin_addr) == 1;
    if (!valid || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        LOG_ALWAYS(LogConf, "bind() to %s:%d failed: %s.", m_interface.data(), m_port,
                   systemErrorText(valid ? errno : EADDRNOTAVAIL).data());
        LOG(1, LogConf, "Stop listening to control connections.");
        return;
    }
    if (::listen(s.get(), INT_MAX) != 0) {
        LOG_ALWAYS(LogConf, "listen() failed: %s.", systemErrorText(errno).data());
        LOG(1, LogConf, "Stop listening to control connections.");
        return;
    }
    LOG(1, LogConf, "Waiting for Control connections at %s:%d ...", m_interface.data(), m_port);
    pollfd fds[2] = {{s.get(), POLLIN, 0}, {m_stop.waitFd(), POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, ReapIntervalMs);
        if (ready == 0)
            reapConnections();
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0) {
            LOG_ALWAYS(LogConf, "accept() failed: %s.", systemErrorText(errno).data());
            break;
        }
        if (fds[1].revents & POLLIN)
            break;
        if ((fds[0].revents & POLLIN) && !acceptOne(s.get()))
            break;
    }
    LOG(1, LogConf, "Stop listening to control connections.");
}

bool TelnetListener::acceptOne(int listenSocket)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int s = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (s < 0) {
        int error = errno;
        if (!isTransientAcceptError(error)) {
            LOG_ALWAYS(LogConf, "accept() failed: %s.", systemErrorText(error).data());
            return false;
        }
        reapConnections();
        waitOne(m_stop, AcceptRetryMs);
        return true;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    reapConnections();
    PeerAdmission::Entry entry =
        m_logons.enter(peer.sin_addr.s_addr, s, monotonicMs(), PeerAdmission::fromThisHost(s, peer.sin_addr.s_addr));
    if (entry.refusal != PeerAdmission::Refusal::None) {
        logRefusal(text, ntohs(peer.sin_port), entry);
        ::close(s);
        return true;
    }
    if (entry.tookPlace) {
        char from[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &entry.tookFrom, from, sizeof from);
        LOG_LIMITED(m_peerLines, LogConf, "A control connection from %s not logged on closed to make room for %s:%d.",
                    from, text, ntohs(peer.sin_port));
    }
    if (logEnabled(1, LogConf))
        LOG_LIMITED(m_connectionLines, LogConf, "Accepted control connection from %s:%d.", text, ntohs(peer.sin_port));
    if (int error = setKeepAlive(s, KeepAliveTimeMs / 1000, KeepAliveIntervalMs))
        LOG_ALWAYS(LogConf, "Can't set TCP Keepalive (error %d)!", error);
    CritSectionLock guard(m_lock);
    m_connections.append(new ControlConnection(*this, s, entry.place));
    return true;
}

void TelnetListener::logRefusal(const char* peer, int port, const PeerAdmission::Entry& entry)
{
    if (entry.refusal == PeerAdmission::Refusal::Penalty)
        LOG_LIMITED(m_peerLines, LogConf,
                    "Control connection from %s:%d refused: %d connections are not logged on yet and connections "
                    "from that address ended without logging on (%d s more).",
                    peer, port, m_logons.cap(), int((entry.penaltyMs + 999) / 1000));
    else if (entry.refusal == PeerAdmission::Refusal::AddressCap)
        LOG_LIMITED(m_peerLines, LogConf,
                    "Control connection from %s:%d refused: %d connections from that address are not logged on yet.",
                    peer, port, m_logons.perAddressCap());
    else
        LOG_LIMITED(m_peerLines, LogConf, "Control connection from %s:%d refused: %d connections are not logged on yet.",
                    peer, port, m_logons.cap());
}

void TelnetListener::reapConnections()
{
    CritSectionLock guard(m_lock);
    ListItem* item = m_connections.first();
    while (item) {
        ListItem* next = m_connections.after(item);
        auto* connection = static_cast<ControlConnection*>(item);
        if (connection->hasEnded())
            delete connection;
        item = next;
    }
}

int TelnetListener::connectionCount()
{
    CritSectionLock guard(m_lock);
    return m_connections.count();
}

bool TelnetListener::stop()
{
    FUNC_TRACE("TelnetListener::stop");
    m_stop.set();
    // The listener ends first, so no connection is added behind the deletion.
    if (m_thread.isOk() && waitOne(m_thread, ListenerStopWaitMs) != 0)
        LOG_ALWAYS(LogConf, "Listener: Cannot stop worker thread 0x%x, terminating it...", m_thread.threadId());
    m_thread.abandon();
    return deleteConnections();
}

bool TelnetListener::deleteConnections()
{
    CritSectionLock guard(m_lock);
    ListItem* item = m_connections.first();
    while (item) {
        ListItem* next = m_connections.after(item);
        auto* connection = static_cast<ControlConnection*>(item);
        if (connection->stop(ConnectionStopWaitMs))
            delete connection;
        else
            LOG_ALWAYS(LogConf, "Control thread 0x%x is still in a request: the stop waits for it.",
                       connection->threadId());
        item = next;
    }
    return m_connections.first() == nullptr;
}

bool TelnetListener::waitConnections(uint32_t waitMs)
{
    int64_t deadline = monotonicMs() + waitMs;
    CritSectionLock guard(m_lock);
    while (ListItem* item = m_connections.first()) {
        int64_t left = deadline - monotonicMs();
        uint32_t wait = waitMs == Infinite ? Infinite : uint32_t(left > 0 ? left : 0);
        auto* connection = static_cast<ControlConnection*>(item);
        if (!connection->stop(wait))
            return false;
        delete connection;
    }
    return true;
}
