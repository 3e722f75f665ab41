#include "SocketIo.h"

#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Waits until the socket takes more bytes, the wake descriptor fires or stallMs pass.
bool waitWritable(int socket, const int* wakeFds, int wakeCount, int stallMs)
{
    constexpr int MaxWake = 4;
    if (wakeCount > MaxWake)
        wakeCount = MaxWake;
    pollfd fds[1 + MaxWake] = {{socket, POLLOUT, 0}};
    for (int i = 0; i < wakeCount; ++i)
        fds[1 + i] = {wakeFds[i], POLLIN, 0};
    for (;;) {
        int ready = ::poll(fds, nfds_t(1 + wakeCount), stallMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        for (int i = 0; i < wakeCount; ++i)
            if (fds[1 + i].revents & POLLIN) {
                errno = ECANCELED;
                return false;
            }
        return true;
    }
}

void consume(iovec*& bufs, int& count, size_t sent)
{
    while (count > 0 && sent >= bufs->iov_len) {
        sent -= bufs->iov_len;
        ++bufs;
        --count;
    }
    if (count > 0 && sent) {
        bufs->iov_base = static_cast<char*>(bufs->iov_base) + sent;
        bufs->iov_len -= sent;
    }
}

}

long sendAllGathered(int socket, iovec* bufs, int count, const int* wakeFds, int wakeCount, int stallMs, SendWatch* watch)
{
    long total = 0;
    while (count > 0 && bufs->iov_len == 0) {
        ++bufs;
        --count;
    }
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = bufs;
        msg.msg_iovlen = size_t(count < IOV_MAX ? count : IOV_MAX);
        ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (watch)
                watch->waiting(total);
            if (!waitWritable(socket, wakeFds, wakeCount, stallMs))
                return -1;
            if (watch)
                watch->resumed(total);
            continue;
        }
        total += sent;
        consume(bufs, count, size_t(sent));
    }
    return total;
}

long sendAll(int socket, const void* data, size_t length, const int* wakeFds, int wakeCount, int stallMs)
{
    iovec one{const_cast<void*>(data), length};
    return sendAllGathered(socket, &one, 1, wakeFds, wakeCount, stallMs);
}

bool setUnsentLimit(int socket, int bytes)
{
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

bool setNoDelay(int socket)
{
    int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

int setKeepAlive(int socket, unsigned idleSeconds, unsigned intervalMs)
{
    int on = 1;
    int probes = 10;
    int idle = int(idleSeconds ? idleSeconds : 1);
    int interval = int((intervalMs + 999) / 1000);
    if (interval < 1)
        interval = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return errno;
    return 0;
}
