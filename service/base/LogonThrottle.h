#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "SharedLineRateLimit.h"

// Failed logons (passwords and CHAP answers) from one address make the next try from there
// wait. A few typing errors cost nothing; after them the wait doubles up to a bound, and an
// address that has not failed for a while is forgotten, so nobody is locked out for good.
// A try waits at most its address's current delay, never behind other tries. Addresses beyond
// those remembered fail as one, so that many addresses guess no faster than one may.
class LogonThrottle {
public:
    static constexpr int FreeFailures = 5;
    static constexpr uint32_t FirstDelayMs = 1000;
    static constexpr uint32_t MaxDelayMs = 30000;
    static constexpr int64_t ForgetMs = 15 * 60 * 1000;
    static constexpr size_t MaxAddresses = 4096;

    // How long a try from the address at nowMs must wait.
    uint32_t delayFor(uint32_t address, int64_t nowMs);
    // For a caller that answers at once instead of waiting: true when a try may be checked now,
    // and another try from the address then waits as if this one had failed.
    bool claimTurn(uint32_t address, int64_t nowMs);
    void failed(uint32_t address, int64_t nowMs);
    void succeeded(uint32_t address);
    static uint32_t delayAfter(int failures);

    // At most one refusal line a second, whatever the number of addresses.
    SharedLineRateLimit& refusalLines() { return m_refusalLines; }

private:
    struct Entry {
        int failures = 0;
        int64_t nextMs = 0;
        int64_t lastFailureMs = 0;
    };
    static constexpr int64_t SweepIntervalMs = 1000;

    // The address's failures, the shared ones when it is not remembered and there is no room
    // for it, or null when it has none.
    Entry* find(uint32_t address, int64_t nowMs);
    void forgetQuiet(int64_t nowMs);

    std::mutex m_lock;
    std::unordered_map<uint32_t, Entry> m_entries;
    Entry m_others;
    int64_t m_sweptMs = 0;
    SharedLineRateLimit m_refusalLines{1, 1000};
};
