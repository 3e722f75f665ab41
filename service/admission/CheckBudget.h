#pragma once
#include <cstdint>

// So many checks a second all together, after a burst; not locked (its owner's lock guards it).
class CheckBudget {
public:
    CheckBudget(int burst, int perSecond) : m_burst(burst), m_perSecond(perSecond), m_milli(int64_t(burst) * 1000) {}

    // One check at nowMs, or false when none is left.
    bool take(int64_t nowMs);
    // How long after the last take the next check is there; at least 1.
    uint32_t msUntilNext() const;
    // A check that turned out right costs nothing.
    void giveBack();

private:
    const int m_burst;
    const int m_perSecond;
    // In thousandths of a check, so that a millisecond's share counts.
    int64_t m_milli;
    int64_t m_filledMs = 0;
    bool m_started = false;
};
