#include "SharedLineRateLimit.h"

#include "Handle.h"

bool SharedLineRateLimit::allow(int& suppressed)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_limit.allow(monotonicMs()))
        return false;
    suppressed = m_limit.takeSuppressed();
    return true;
}
