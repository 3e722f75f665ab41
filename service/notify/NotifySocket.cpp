#include "NotifySocket.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "Handle.h"

namespace {

// True when the socket is ready for `events` before the deadline and before a stop.
bool readyBy(int socket, short events, int stopFd, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd fds[2] = {{socket, events, 0}, {stopFd, POLLIN, 0}};
        int count = poll(fds, stopFd >= 0 ? 2 : 1, int(left));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (stopFd >= 0 && fds[1].revents) {
            errno = ECANCELED;
            return false;
        }
        if (fds[0].revents)
            return true;
    }
}

}

UniqueFd connectWithin(uint32_t address, uint16_t port, int stopFd, int timeoutMs)
{
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isOk())
        return socket;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return socket;
    if (errno != EINPROGRESS || !readyBy(socket.get(), POLLOUT, stopFd, monotonicMs() + timeoutMs))
        return UniqueFd();
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        errno = error ? error : errno;
        return UniqueFd();
    }
    return socket;
}

bool sendWithin(int socket, const std::string& data, int stopFd, int timeoutMs)
{
    int64_t deadline = monotonicMs() + timeoutMs;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t sent = ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += size_t(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (!readyBy(socket, POLLOUT, stopFd, deadline))
            return false;
    }
    return true;
}

long receiveWithin(int socket, char* buffer, size_t size, int stopFd, int timeoutMs)
{
    int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        ssize_t received = ::recv(socket, buffer, size, 0);
        if (received >= 0)
            return long(received);
        if (errno != EAGAIN && errno != EINTR)
            return -1;
        if (!readyBy(socket, POLLIN, stopFd, deadline))
            return -1;
    }
}
