#include "LogonThrottle.h"

#include <algorithm>
#include <iterator>

#include "Handle.h"

LogonThrottle::LogonThrottle(size_t maxAddresses) : m_maxAddresses(maxAddresses) {}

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

uint32_t LogonThrottle::takeCheck(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (findLoggedOn(address, nowMs))
        return 0;
    CheckBudget& budget = budgetFor(find(address, nowMs));
    return budget.take(nowMs) ? 0 : budget.msUntilNext();
}

bool LogonThrottle::claimTurn(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool loggedOn = findLoggedOn(address, nowMs) != nullptr;
    Entry* entry = find(address, nowMs);
    if (entry && entry->nextMs > nowMs)
        return false;
    if (!loggedOn && !budgetFor(entry).take(nowMs))
        return false;
    if (!entry)
        return true;
    if (entry == &m_others.entry) {
        entry->nextMs = nowMs + MaxDelayMs;
        m_others.claimed = true;
        m_others.claimant = address;
        return true;
    }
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
    // The shared delay is the longest from the first failure: free failures there would be
    // free for every address not remembered.
    bool shared = entry == &m_others.entry;
    if (shared)
        m_others.claimed = false;
    int64_t next = nowMs + (shared ? MaxDelayMs : delayAfter(entry->failures));
    if (next > entry->nextMs)
        entry->nextMs = next;
}

void LogonThrottle::succeeded(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool loggedOn = findLoggedOn(address, nowMs) != nullptr;
    bool repeated = m_entries.erase(address) > 0;
    // The shared turn this try held goes back as the failures alone left it.
    if (m_others.claimed && m_others.claimant == address) {
        repeated = true;
        m_others.claimed = false;
        m_others.entry.nextMs = m_others.entry.failures ? m_others.entry.lastFailureMs + MaxDelayMs : 0;
    }
    if (!loggedOn)
        (repeated ? m_repeatedChecks : m_firstChecks).giveBack();
    rememberLoggedOn(address, nowMs);
}

void LogonThrottle::succeeded(uint32_t address)
{
    succeeded(address, monotonicMs());
}

bool LogonThrottle::loggedOnLately(uint32_t address, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return findLoggedOn(address, nowMs) != nullptr;
}

LogonThrottle::Entry* LogonThrottle::find(uint32_t address, int64_t nowMs)
{
    if (LoggedOn* loggedOn = findLoggedOn(address, nowMs)) {
        if (nowMs - loggedOn->entry.lastFailureMs > ForgetMs)
            loggedOn->entry = Entry();
        return &loggedOn->entry;
    }
    auto found = m_entries.find(address);
    if (found != m_entries.end()) {
        if (nowMs - found->second.lastFailureMs <= ForgetMs)
            return &found->second;
        m_entries.erase(found);
        return nullptr;
    }
    if (m_entries.size() >= m_maxAddresses)
        forgetQuiet(nowMs);
    if (m_entries.size() < m_maxAddresses)
        return nullptr;
    return &m_others.entry;
}

LogonThrottle::LoggedOn* LogonThrottle::findLoggedOn(uint32_t address, int64_t nowMs)
{
    auto found = m_loggedOn.find(address);
    if (found == m_loggedOn.end())
        return nullptr;
    if (nowMs - found->second.atMs <= LoggedOnLatelyMs)
        return &found->second;
    // Failures since the logon keep counting for the address.
    Entry failures = found->second.entry;
    m_loggedOn.erase(found);
    if (failures.failures > 0 && m_entries.size() < m_maxAddresses)
        m_entries[address] = failures;
    return nullptr;
}

// Only a right answer adds an address, so the oldest makes room when the table is full.
void LogonThrottle::rememberLoggedOn(uint32_t address, int64_t nowMs)
{
    if (m_loggedOn.size() >= MaxLoggedOn && !m_loggedOn.count(address)) {
        auto oldest = std::min_element(m_loggedOn.begin(), m_loggedOn.end(),
                                       [](const auto& a, const auto& b) { return a.second.atMs < b.second.atMs; });
        m_loggedOn.erase(oldest);
    }
    m_loggedOn[address] = LoggedOn{nowMs, Entry()};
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
