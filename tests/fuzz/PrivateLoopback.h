#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "UniqueFd.h"

// Moves the process into a network namespace of its own with only a loopback, when it has the
// right to (root); else it stays on the machine's loopback. Call it before any thread starts.
// The thousands of connections a second that a fuzzer makes then leave their TIME_WAIT entries
// in tables of their own, which end with the process.
inline void usePrivateLoopback()
{
    UniqueFd machine(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!machine.isOk() || ::unshare(CLONE_NEWNET) != 0)
        return;
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (s.isOk() && ::ioctl(s.get(), SIOCGIFFLAGS, &loopback) == 0) {
        loopback.ifr_flags |= IFF_UP;
        if (::ioctl(s.get(), SIOCSIFFLAGS, &loopback) == 0)
            return;
    }
    if (::setns(machine.get(), CLONE_NEWNET) == 0)
        return;
    std::perror("no loopback to fuzz on");
    std::abort();
}
