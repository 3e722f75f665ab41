#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

// A loopback port that nothing is bound to, for a service that binds it later; `type` is
// SOCK_STREAM or SOCK_DGRAM. The ports lie below the kernel's ephemeral range, so no
// outgoing connection of a test running beside takes one in between; a process never gets
// the same port twice, and processes start at different ports.
inline int freePort(int type = SOCK_STREAM)
{
    constexpr int FirstPort = 20000;
    constexpr int PortCount = 12000;
    static int next = int(getpid() * 37 % PortCount);
    for (int tries = 0; tries < PortCount; ++tries) {
        int port = FirstPort + next;
        next = (next + 1) % PortCount;
        int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(port);
        bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (bound)
            return port;
    }
    return 0;
}
