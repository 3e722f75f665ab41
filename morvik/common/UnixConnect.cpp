#include "UnixConnect.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace morvik {

namespace {

// connect() on a Unix stream socket waits for room in the listener's queue for the send
// time-out. A time-out of zero would mean for ever, so the last moment waits the shortest one.
bool limitWait(int fd, const Deadline& deadline)
{
    int ms = deadline.remainingMs();
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    if (ms == 0)
        wait.tv_usec = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

}

UnixConnection connectUnix(const std::string& path, const Deadline& deadline)
{
    UnixConnection connection;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return connection;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return connection;
    for (;;) {
        if (!limitWait(fd.get(), deadline))
            return connection;
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connection.fd = std::move(fd);
            connection.result = ConnectResult::Connected;
            return connection;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return connection;
        if (deadline.passed()) {
            connection.result = ConnectResult::Busy;
            return connection;
        }
    }
}

}
