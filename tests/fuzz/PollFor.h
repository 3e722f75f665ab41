#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>

// poll that goes on after a signal until its time is up: libFuzzer's alarm interrupts whatever
// the main thread waits in, and a wait cut short must not count as a peer that never answered.
// A negative time waits without end.
inline int pollFor(pollfd* fds, nfds_t count, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        int ready = ::poll(fds, count, timeoutMs);
        if (ready >= 0 || errno != EINTR)
            return ready;
        if (timeoutMs > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeoutMs = int(std::max<long long>(left, 0));
        }
    }
}
