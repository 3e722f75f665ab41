#include "SharedLineRateLimit.h"

#include "Handle.h"
#include "LogPeer.h"
#include "PeerLines.h"

bool SharedLineRateLimit::allow(int& suppressed)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_limit.allow(monotonicMs()))
        return false;
    suppressed = m_limit.takeSuppressed();
    return true;
}

bool SharedLineRateLimit::allowLine(LogCategory category)
{
    int suppressed;
    if (!allow(suppressed))
        return false;
    if (suppressed)
        LOG_ALWAYS(category, "%d lines like the next one were not logged.", suppressed);
    return true;
}

bool SharedLineRateLimit::allowPeerLine(int level, LogCategory category)
{
    if (uint32_t peer = logPeer())
        return peerLineAllowed(peer, this, level, category);
    return allowLine(category);
}
