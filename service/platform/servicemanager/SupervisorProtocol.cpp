#include "SupervisorProtocol.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

void SupervisorMessage::setText(const std::string& text)
{
    dataLength = uint32_t(text.size() < SupervisorDataMax ? text.size() : SupervisorDataMax);
    std::memcpy(data, text.data(), dataLength);
}

std::string SupervisorMessage::text() const
{
    return std::string(reinterpret_cast<const char*>(data), dataLength < SupervisorDataMax ? dataLength : SupervisorDataMax);
}

int sendMessage(int fd, const SupervisorMessage& message)
{
    for (;;) {
        ssize_t n = ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
        if (n == ssize_t(sizeof message))
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? errno : EPROTO;
    }
}

int receiveMessage(int fd, SupervisorMessage& message, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        if (ready == 0)
            return ETIMEDOUT;
        ssize_t n = ::recv(fd, &message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return errno == ECONNRESET ? EPIPE : errno;
        if (n == 0)
            return EPIPE;
        return n == ssize_t(sizeof message) ? 0 : EPROTO;
    }
}

int supervisorSocket(const std::string& path, sockaddr_un& address, UniqueFd& fd)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    path.copy(address.sun_path, path.size());
    fd = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    return fd.isOk() ? 0 : errno;
}
