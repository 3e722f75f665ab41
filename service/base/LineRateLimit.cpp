#include "LineRateLimit.h"

#include <climits>

LineRateLimit::LineRateLimit(int burst, int64_t intervalMs)
    : m_burst(burst), m_intervalMs(intervalMs), m_tokens(burst)
{
}

void LineRateLimit::refill(int64_t nowMs)
{
    if (!m_started) {
        m_started = true;
        m_lastRefillMs = nowMs;
    }
    int64_t earned = (nowMs - m_lastRefillMs) / m_intervalMs;
    if (earned > 0) {
        m_tokens = earned >= m_burst - m_tokens ? m_burst : m_tokens + int(earned);
        m_lastRefillMs += earned * m_intervalMs;
    }
}

bool LineRateLimit::allow(int64_t nowMs)
{
    if (!hasRoom(nowMs)) {
        refuse();
        return false;
    }
    --m_tokens;
    return true;
}

bool LineRateLimit::hasRoom(int64_t nowMs)
{
    refill(nowMs);
    return m_tokens > 0;
}

bool LineRateLimit::atRest(int64_t nowMs)
{
    refill(nowMs);
    return m_tokens == m_burst;
}

void LineRateLimit::refuse()
{
    // A flood that no line gets through for long must not wrap the count.
    if (m_suppressed < INT_MAX)
        ++m_suppressed;
}

int LineRateLimit::takeSuppressed()
{
    int count = m_suppressed;
    m_suppressed = 0;
    return count;
}
