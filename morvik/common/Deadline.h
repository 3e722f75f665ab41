#pragma once

#include <chrono>

namespace morvik {

// A point on the monotonic clock that a bounded operation must not pass.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds budget) : m_end(std::chrono::steady_clock::now() + budget) {}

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
