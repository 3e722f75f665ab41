#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "UniqueFd.h"

// A network namespace of the fuzzer's own with only a loopback. The thousands of connections a
// second that a fuzzer makes leave their TIME_WAIT entries in tables of their own, which end
// with the process, and nothing an input sets reaches another host. Call it before any thread
// starts.
namespace privateloopback {

[[noreturn]] inline void fail(const char* what)
{
    std::perror(what);
    std::abort();
}

inline void writeFile(const char* path, const std::string& text)
{
    UniqueFd file(::open(path, O_WRONLY | O_CLOEXEC));
    if (!file.isOk() || ::write(file.get(), text.data(), text.size()) != long(text.size()))
        fail("the user namespace cannot be set up");
}

// Without root, a user namespace of the fuzzer's own gives it the right to a network
// namespace; its user stays the one it was outside.
inline bool enterOwnUserNamespace()
{
    uid_t user = ::geteuid();
    gid_t group = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1");
    return true;
}

inline void bringUpLoopback()
{
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s.isOk() || ::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0)
        fail("no loopback interface");
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0)
        fail("the loopback interface cannot be brought up");
}

}

// False when the system gives no namespace: the process then stays on the machine's network.
inline bool enterPrivateLoopback()
{
    if (::unshare(CLONE_NEWNET) != 0 && !privateloopback::enterOwnUserNamespace())
        return false;
    privateloopback::bringUpLoopback();
    return true;
}
