#pragma once
#include <chrono>
#include <functional>
#include <thread>

// Polls `done` every millisecond for at most `timeoutMs`; a wait in a test never hangs it.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
