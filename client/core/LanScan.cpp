#include "LanScan.h"

#include "LanReply.h"
#include "Trace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t RequestSize = 12;
constexpr size_t ReceiveSize = 2048;

class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

enum class Outcome { NextAddress, Stop };

bool fail(const char* what)
{
    TraceMessage(0, TRACE_ERROR, "ScanLANThread(): %s failed: %s", what, std::strerror(errno));
    TraceMessage(0, TRACE_ERROR, "ScanLANThread(): Stopping...");
    return false;
}

bool setBroadcast(int fd, int on)
{
    return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool sendRequest(const Socket& socket, uint32_t local, const LanScanSettings& settings)
{
    sockaddr_in source {};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = local;
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        return fail("bind");
    const char request[RequestSize] = {'H', 'v', 'B', 'C', 'R', 'e', 'q', 'v', 0, 0, 0, 0};
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = settings.destination;
    target.sin_port = htons(settings.port);
    if (!setBroadcast(socket.fd(), 1))
        return fail("SO_BROADCAST on");
    if (::sendto(socket.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) !=
        static_cast<ssize_t>(sizeof request))
        return fail("sendto");
    if (!setBroadcast(socket.fd(), 0))
        return fail("SO_BROADCAST off");
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("non-blocking mode");
    return true;
}

Outcome collectReplies(const Socket& socket, const std::vector<uint32_t>& localAddresses,
                       const LanScanSettings& settings, std::vector<ServerEntry>& servers)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.addressLimitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait {socket.fd(), POLLIN, 0};
        int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, settings.waitMs))) : 0;
        if (ready < 0) {
            fail("poll");
            return Outcome::Stop;
        }
        if (ready == 0) {
            TraceMessage(0, TRACE_INFO, "ScanLANThread(): Request timeout");
            return Outcome::NextAddress;
        }
        unsigned char reply[ReceiveSize];
        sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        ssize_t length =
            ::recvfrom(socket.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) {
            fail("recvfrom");
            return Outcome::Stop;
        }
        if (!TakeReply(reply, static_cast<size_t>(length), from.sin_addr.s_addr, localAddresses, servers))
            return Outcome::Stop;
        if (servers.size() >= settings.maxServers)
            return Outcome::Stop;
    }
}

}

std::vector<ServerEntry> ScanLAN(const std::vector<uint32_t>& localAddresses, const LanScanSettings& settings)
{
    std::vector<ServerEntry> servers;
    for (uint32_t local : localAddresses) {
        Socket socket;
        if (socket.fd() < 0) {
            fail("socket");
            break;
        }
        if (!sendRequest(socket, local, settings))
            break;
        if (collectReplies(socket, localAddresses, settings, servers) == Outcome::Stop)
            break;
    }
    return servers;
}
