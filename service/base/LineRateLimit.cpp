#include "LineRateLimit.h"

LineRateLimit::LineRateLimit(int burst, int64_t intervalMs)
    : m_burst(burst), m_intervalMs(intervalMs), m_tokens(burst)
{
}

bool LineRateLimit::allow(int64_t nowMs)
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
    if (m_tokens == 0) {
        ++m_suppressed;
        return false;
    }
    --m_tokens;
    return true;
}

int LineRateLimit::takeSuppressed()
{
    int count = m_suppressed;
    m_suppressed = 0;
    return count;
}
