#include "LogonThrottle.h"

#include <iterator>

uint32_t LogonThrottle::delayAfter(int failures)
{
    if (failures <= FreeFailures)
        return 0;
    int doublings = failures - FreeFailures - 1;
    if (doublings >= 16)
        return MaxDelayMs;
    uint32_t delay = FirstDelayMs << doublings;
    return delay < MaxDelayMs ? delay : MaxDelayMs;
}

uint32_t LogonThrottle::bookTurn(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_entries.find(address);
    if (found == m_entries.end())
        return 0;
    Entry& entry = found->second;
    if (nowMs - entry.lastFailureMs > ForgetMs) {
        m_entries.erase(found);
        return 0;
    }
    int64_t turn = entry.nextMs > nowMs ? entry.nextMs : nowMs;
    entry.nextMs = turn + delayAfter(entry.failures);
    return uint32_t(turn - nowMs);
}

void LogonThrottle::failed(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.find(address) == m_entries.end() && m_entries.size() >= MaxAddresses)
        makeRoom(nowMs);
    Entry& entry = m_entries[address];
    ++entry.failures;
    entry.lastFailureMs = nowMs;
    int64_t next = nowMs + delayAfter(entry.failures);
    if (next > entry.nextMs)
        entry.nextMs = next;
}

void LogonThrottle::succeeded(uint32_t address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.erase(address);
}

void LogonThrottle::makeRoom(int64_t nowMs)
{
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = nowMs - it->second.lastFailureMs > ForgetMs ? m_entries.erase(it) : std::next(it);
    if (m_entries.size() < MaxAddresses)
        return;
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->second.lastFailureMs < oldest->second.lastFailureMs)
            oldest = it;
    m_entries.erase(oldest);
}
