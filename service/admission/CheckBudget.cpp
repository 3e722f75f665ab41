#include "CheckBudget.h"

#include <algorithm>

bool CheckBudget::take(int64_t nowMs)
{
    if (!m_started) {
        m_started = true;
        m_filledMs = nowMs;
    }
    if (nowMs > m_filledMs) {
        m_milli = std::min(int64_t(m_burst) * 1000, m_milli + (nowMs - m_filledMs) * m_perSecond);
        m_filledMs = nowMs;
    }
    if (m_milli < 1000)
        return false;
    m_milli -= 1000;
    return true;
}

void CheckBudget::giveBack()
{
    m_milli = std::min(int64_t(m_burst) * 1000, m_milli + 1000);
}

uint32_t CheckBudget::msUntilNext() const
{
    int64_t missing = 1000 - m_milli;
    if (missing <= 0)
        return 1;
    return uint32_t((missing + m_perSecond - 1) / m_perSecond);
}
