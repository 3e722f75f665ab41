#include "InstanceLock.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

const char InstanceMutexName[] = "{B21A03F2-53F3-48F0-9611-06A6FE525B69}";

bool InstanceLock::acquire(int port)
{
    release();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace: no file, gone with the process.
    int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s/%d", InstanceMutexName, port);
    socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(length));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        close(fd);
        return false;
    }
    m_socket = fd;
    return true;
}

void InstanceLock::release()
{
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}
