#pragma once

#include <chrono>
#include <cstdint>

namespace morvik {

// A point on the monotonic clock that a bounded operation must not pass.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds budget) : m_end(std::chrono::steady_clock::now() + budget) {}
    explicit Deadline(std::chrono::steady_clock::time_point end) : m_end(end) {}
    // steady_clock is CLOCK_MONOTONIC, one clock for every process of the machine: a deadline
    // passes from one process to another as its milliseconds on that clock.
    static Deadline fromMonotonicMs(uint64_t ms)
    {
        return Deadline(std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)));
    }
    uint64_t monotonicMs() const
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end.time_since_epoch()).count());
    }

    bool passed() const { return std::chrono::steady_clock::now() >= m_end; }
    // Milliseconds left, rounded up so a wait of that long ends past the deadline; at most cap.
    int remainingMs(int cap = 1 << 30) const
    {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        return left.count() < cap ? static_cast<int>(left.count()) : cap;
    }
    std::chrono::steady_clock::time_point end() const { return m_end; }

private:
    std::chrono::steady_clock::time_point m_end;
};

}
