#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AcceptRetry.h"
#include "ConfSettings.h"
#include "LogMessage.h"
#include "Parse.h"
#include "PeerText.h"
#include "LogPeer.h"
#include "SharedLineRateLimit.h"
#include "iScsiDevice.h"
#include "iScsiTarget.h"
#include "iScsiConnection.h"
#include "iScsiServer.h"
#include "iScsiSession.h"

namespace {

constexpr int ListenBacklog = INT_MAX;

sockaddr_in makeAddress(const String& address, int port, bool& valid)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(uint16_t(port));
    valid = inet_pton(AF_INET, address.data(), &result.sin_addr) == 1;
    return result;
}

// An IPv4 TCP socket that may reuse its address, or -1.
int openSocket(int& error)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = errno;
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return s;
}

// The socket listening at the address; -2 (bind) or -3 (listen) with the socket closed.
int bindListener(int s, const sockaddr_in& address, bool valid, int& error)
{
    if (!valid || ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = valid ? errno : EADDRNOTAVAIL;
        ::close(s);
        return -2;
    }
    if (::listen(s, ListenBacklog) != 0) {
        error = errno;
        ::close(s);
        return -3;
    }
    return s;
}

int openListener(const sockaddr_in& address, bool valid, int& error)
{
    int s = openSocket(error);
    return s < 0 ? s : bindListener(s, address, valid, error);
}

String ipText(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return String(text);
}

}

bool iScsiServer::acceptOne(int listenSocket, const char* acceptedText)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int s = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (s < 0) {
        int error = errno;
        if (isTransientAcceptError(error)) {
            waitOne(m_listenStop, AcceptRetryMs);
            return true;
        }
        LOG_ALWAYS(LogSrv, "accept() failed: %s.", systemErrorText(error).data());
        return false;
    }
    LogPeerScope logPeer(peer.sin_addr.s_addr);
    PeerAdmission::Entry entry =
        m_logins.enter(peer.sin_addr.s_addr, s, monotonicMs(), PeerAdmission::fromThisHost(s, peer.sin_addr.s_addr));
    if (entry.refusal != PeerAdmission::Refusal::None) {
        logRefusal(peer, entry);
        ::close(s);
        return true;
    }
    if (entry.tookPlace)
        logRoomMade(peer, entry.tookFrom);
    iScsiConnection* connection;
    {
        CritSectionLock guard(m_lock);
        connection = new iScsiConnection(this);
    }
    connection->takeLoginSlot(entry.place);
    LOG_PEER(1, LogSrv, "%s %s:%d. (Id = 0x%x)", acceptedText, ipText(peer.sin_addr.s_addr).data(), ntohs(peer.sin_port),
        connection->id());
    connection->start(s, peer);
    return true;
}

// A peer that keeps reconnecting must not fill the log: a burst of lines, then one a second.
bool iScsiServer::refusalLineAllowed()
{
    std::lock_guard<std::mutex> guard(m_refusalLock);
    if (!m_refusalLines.allow(monotonicMs()))
        return false;
    if (int suppressed = m_refusalLines.takeSuppressed())
        LOG_ALWAYS(LogSrv, "%d refused connections were not logged.", suppressed);
    return true;
}

void iScsiServer::logRefusal(const sockaddr_in& peer, const PeerAdmission::Entry& entry)
{
    if (!refusalLineAllowed())
        return;
    String from = ipText(peer.sin_addr.s_addr);
    int port = ntohs(peer.sin_port);
    if (entry.refusal == PeerAdmission::Refusal::Cap)
        LOG_ALWAYS(LogSrv, "Connection from %s:%d refused: %d connections are still in login.", from.data(), port,
                   m_logins.cap());
    else if (entry.refusal == PeerAdmission::Refusal::Penalty)
        LOG_ALWAYS(LogSrv, "Connection from %s:%d refused: %d connections are still in login and connections from that "
                   "address ended without logging in (%d s more).", from.data(), port, m_logins.cap(),
                   int((entry.penaltyMs + 999) / 1000));
    else
        LOG_ALWAYS(LogSrv, "Connection from %s:%d refused: %d connections from that address are still in login.",
                   from.data(), port, m_logins.perAddressCap());
}

// At the refusals' rate: a peer that reopens what is closed makes as many of these.
void iScsiServer::logRoomMade(const sockaddr_in& peer, uint32_t from)
{
    if (refusalLineAllowed())
        LOG_ALWAYS(LogSrv, "A connection in login from %s closed to make room for %s:%d.", ipText(from).data(),
                   ipText(peer.sin_addr.s_addr).data(), ntohs(peer.sin_port));
}

void iScsiServer::logLimits()
{
    // A session's bound holds the whole window it is offered.
    m_dataBuffers.fitWindow(iScsiTaskList::configuredWindow());
    LOG(1, LogSrv, "Data buffers: at most %llu MiB a session, %llu MiB for the service.",
        (unsigned long long)(m_dataBuffers.sessionBound() >> 20),
        (unsigned long long)(m_dataBuffers.serviceBound() >> 20));
    LOG(1, LogSrv, "Connections in login: at most %d at once, %d from one address, each for at most %u s.",
        m_logins.cap(), m_logins.perAddressCap(), unsigned(m_logins.timeoutMs() / 1000));
}

void iScsiServer::listenConnections(const String& address, int port)
{
    FUNC_TRACE("iScsiServer::listenConnections");
    logLimits();
    m_address = address;
    m_port = port;
    bool valid;
    m_sockAddr = makeAddress(address, port, valid);
    int error = 0;
    int s = openListener(m_sockAddr, valid, error);
    if (s == -1) {
        LOG_ALWAYS(LogSrv, "socket() failed: %s.", systemErrorText(error).data());
        return;
    }
    if (s == -2) {
        LOG_ALWAYS(LogSrv, "bind() to %s:%d failed: %s.", address.data(), port, systemErrorText(error).data());
        return;
    }
    if (s == -3) {
        LOG_ALWAYS(LogSrv, "listen() failed: %s.", systemErrorText(error).data());
        return;
    }
    notify(6, "Service has started");
    LOG(1, LogSrv, "Waiting for iSCSI connections at %s:%d ...", address.data(), port);
    pollfd fds[2] = {{s, POLLIN, 0}, {m_listenStop.waitFd(), POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            LOG_ALWAYS(LogSrv, "accept() failed: %s.", systemErrorText(errno).data());
            break;
        }
        if (fds[1].revents & POLLIN)
            break;
        if ((fds[0].revents & POLLIN) && !acceptOne(s, "Accepted iSCSI connection from"))
            break;
    }
    ::close(s);
}

void iScsiServer::listenConnectionsMultiple(const String* addresses, const int* ports, int count)
{
    FUNC_TRACE("iScsiServer::listenConnectionsMultiple");
    logLimits();
    m_listenCount = 0;
    int bound = 0;
    for (int i = 0; i < count && bound < MaxPortals; ++i) {
        bool valid;
        sockaddr_in address = makeAddress(addresses[i], ports[i], valid);
        m_portalAddrs[bound] = address;
        int error = 0;
        int s = openSocket(error);
        if (s == -1) {
            LOG_ALWAYS(LogSrv, "socket() failed: %s.", systemErrorText(error).data());
            continue;
        }
        LOG(1, LogSrv, "Binding to %s:%d ...", addresses[i].data(), ports[i]);
        s = bindListener(s, address, valid, error);
        if (s == -2) {
            LOG_ALWAYS(LogSrv, "bind() failed: %s.", systemErrorText(error).data());
            continue;
        }
        if (s == -3) {
            LOG_ALWAYS(LogSrv, "listen() failed: %s.", systemErrorText(error).data());
            continue;
        }
        LOG(1, LogSrv, "Waiting for a connection at port %s:%d ...", addresses[i].data(), ports[i]);
        m_listenSet[m_listenCount++] = s;
        ++bound;
    }
    notify(6, "Service has started");
    pollfd fds[MaxListenSockets + 1];
    while (m_listenCount > 0) {
        for (int i = 0; i < m_listenCount; ++i)
            fds[i] = {m_listenSet[i], POLLIN, 0};
        fds[m_listenCount] = {m_listenStop.waitFd(), POLLIN, 0};
        int ready = ::poll(fds, nfds_t(m_listenCount + 1), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[m_listenCount].revents & POLLIN))
            break;
        int reported = 0;
        int failed = 0;
        for (int i = 0; i < m_listenCount; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            ++reported;
            if (!acceptOne(m_listenSet[i], "Accepted connection from"))
                ++failed;
        }
        if (reported > 0 && failed == reported)
            break;
    }
    for (int i = 0; i < m_listenCount; ++i)
        ::close(m_listenSet[i]);
    m_listenCount = 0;
}

bool iScsiServer::appendRecord(uint8_t* buffer, int size, int& used, const String& record)
{
    if (record.length() + 1 > size - used) {
        LOG_PEER(1, LogSrv, "SendTargets buffer overflow!");
        return false;
    }
    std::memcpy(buffer + used, record.data(), size_t(record.length()));
    used += record.length() + 1;
    LOG_PEER(1, LogSrv, "%s", record.data());
    return true;
}

// Gives 0 when the answer must end, 1 to go on.
int iScsiServer::appendAddresses(uint8_t* buffer, int size, int& used)
{
    int records = ConnectionTable.count;
    for (int i = 0; i < (records ? records : 1); ++i) {
        const String& address = records ? ConnectionTable.address[i] : Interface;
        int port = records ? ConnectionTable.port[i] : Port.load();
        char text[96];
        if (address.differs("0.0.0.0")) {
            std::snprintf(text, sizeof text, "TargetAddress=%.64s:%d,1", address.data(), port);
            if (!appendRecord(buffer, size, used, String(text)))
                return 0;
            continue;
        }
        std::vector<uint32_t> own;
        if (!m_hostAddresses->readIpv4(own))
            LOG_PEER(2, LogSrv, "*ERROR* gethostbyname() failed!");
        for (uint32_t address : own) {
            std::snprintf(text, sizeof text, "TargetAddress=%s:%d,1", ipText(address).data(), port);
            if (!appendRecord(buffer, size, used, String(text)))
                break;
        }
    }
    return 1;
}

int iScsiServer::sendTargets(iScsiSession* session, const String& value, uint8_t* buffer, int size)
{
    bool all = value.equals("All");
    if (all && !session->isDiscovery())
        return 0;
    CritSectionLock guard(m_lock);
    String wanted = value;
    if (wanted.isEmpty()) {
        // A discovery session has no target of its own: nothing to answer.
        if (!session->target())
            return 0;
        wanted = session->target()->name();
    }
    std::memset(buffer, 0, size_t(size));
    int used = 0;
    for (ListWalk<iScsiDevice> walk(m_devices); walk && used < size; walk.advance()) {
        iScsiDevice* device = *walk;
        iScsiTarget* target = device->target();
        if (!target || (!all && target->name().differs(wanted)))
            continue;
        if (!checkAccess(session->initiatorName(), device->name())) {
            LOG_PEER(2, LogSrv, "Skipping %s: %s (denied for %s)", device->name().data(), target->name().data(),
                peerText(session->initiatorName()).data());
            continue;
        }
        if (!appendRecord(buffer, size, used, String("TargetName=") + target->name()))
            break;
        if (!appendAddresses(buffer, size, used))
            break;
    }
    return used;
}

bool iScsiServer::getLocalAddress(uint32_t address)
{
    if ((ntohl(address) >> 24) == 127)
        return true;
    std::vector<uint32_t> addresses;
    if (!m_hostAddresses->readIpv4(addresses)) {
        LOG_PEER(1, LogSrv, "*ERROR* gethostbyname() failed!");
        return false;
    }
    for (uint32_t own : addresses) {
        LOG_PEER(2, LogSrv, "local addr: %s", ipText(own).data());
        if (own == address)
            return true;
    }
    return false;
}
