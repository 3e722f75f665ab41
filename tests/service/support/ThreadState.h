#pragma once
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// The calling thread's id, for another thread to watch with sleepsInTheKernel.
inline pid_t currentThreadId()
{
    return pid_t(::syscall(SYS_gettid));
}

// Whether the thread sleeps in the kernel (a futex, a poll), as /proc tells: the sign that a
// thread has reached the wait it was started for.
inline bool sleepsInTheKernel(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}
