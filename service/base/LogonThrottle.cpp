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

uint32_t LogonThrottle::delayFor(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Entry* entry = find(address, nowMs);
    return entry && entry->nextMs > nowMs ? uint32_t(entry->nextMs - nowMs) : 0;
}

bool LogonThrottle::claimTurn(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Entry* entry = find(address, nowMs);
    if (!entry)
        return true;
    if (entry->nextMs > nowMs)
        return false;
    entry->nextMs = nowMs + delayAfter(entry->failures + 1);
    return true;
}

void LogonThrottle::failed(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Entry* entry = find(address, nowMs);
    if (!entry)
        entry = &m_entries[address];
    ++entry->failures;
    entry->lastFailureMs = nowMs;
    int64_t next = nowMs + delayAfter(entry->failures);
    if (next > entry->nextMs)
        entry->nextMs = next;
}

void LogonThrottle::succeeded(uint32_t address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.erase(address);
}

LogonThrottle::Entry* LogonThrottle::find(uint32_t address, int64_t nowMs)
{
    if (nowMs - m_others.lastFailureMs > ForgetMs)
        m_others = Entry();
    auto found = m_entries.find(address);
    if (found != m_entries.end()) {
        if (nowMs - found->second.lastFailureMs <= ForgetMs)
            return &found->second;
        m_entries.erase(found);
        return nullptr;
    }
    if (m_entries.size() >= MaxAddresses)
        forgetQuiet(nowMs);
    if (m_entries.size() < MaxAddresses)
        return nullptr;
    return &m_others;
}

// At most once a second, so that a flood from addresses not remembered costs no scan a try.
void LogonThrottle::forgetQuiet(int64_t nowMs)
{
    if (nowMs - m_sweptMs < SweepIntervalMs)
        return;
    m_sweptMs = nowMs;
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = nowMs - it->second.lastFailureMs > ForgetMs ? m_entries.erase(it) : std::next(it);
}
