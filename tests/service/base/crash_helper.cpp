// Ends in the way its argument names, so the crash tests can watch it from outside.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "CrashDump.h"
#include "LogMessage.h"

namespace {

// Not null, so the sanitizers leave the fault to the signal handler.
volatile uintptr_t badAddress = 16;

void faultOnTwoThreads()
{
    static std::atomic<int> ready{0};
    auto fault = [] {
        ++ready;
        while (ready < 2) {
        }
        *reinterpret_cast<volatile int*>(badAddress) = 1;
    };
    std::thread first(fault), second(fault);
    first.join();
    second.join();
}

void throwFromThread()
{
    std::thread([] { throw std::runtime_error("boom"); }).join();
}

void guarded(CrashReport report)
{
    guardThread([] { throw std::runtime_error("guarded boom"); },
                [](unsigned code) { std::printf("handled %x\n", code); }, report);
}

}

int main(int argc, char** argv)
{
    installCrashHandlers();
    const char* mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "segv"))
        *reinterpret_cast<volatile int*>(badAddress) = 1;
    else if (!std::strcmp(mode, "abort"))
        std::abort();
    else if (!std::strcmp(mode, "fpe"))
        std::raise(SIGFPE);
    else if (!std::strcmp(mode, "bus"))
        std::raise(SIGBUS);
    else if (!std::strcmp(mode, "ill"))
        std::raise(SIGILL);
    else if (!std::strcmp(mode, "segv-two-threads"))
        faultOnTwoThreads();
    else if (!std::strcmp(mode, "throw"))
        throwFromThread();
    else if (!std::strcmp(mode, "guard"))
        guarded(CrashReport::Write);
    else if (!std::strcmp(mode, "guard-no-dump"))
        guarded(CrashReport::Skip);
    else if (!std::strcmp(mode, "bugcheck"))
        BUG_CHECK(argc == 1);
    std::printf("returned\n");
    return 0;
}
