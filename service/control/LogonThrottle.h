#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "SharedLineRateLimit.h"

// Failed logons (passwords and CHAP answers) from one address make the next try from there
// wait. A few typing errors cost nothing; after them the wait doubles up to a bound, and an
// address that has not failed for a while is forgotten, so nobody is locked out for good.
class LogonThrottle {
public:
    static constexpr int FreeFailures = 5;
    static constexpr uint32_t FirstDelayMs = 1000;
    static constexpr uint32_t MaxDelayMs = 30000;
    static constexpr int64_t ForgetMs = 15 * 60 * 1000;
    // Addresses remembered at once; the one that failed longest ago makes room.
    static constexpr size_t MaxAddresses = 4096;

    // How long a try from the address at nowMs must wait. The turn is booked, so tries at
    // once from one address follow one another instead of running together.
    uint32_t bookTurn(uint32_t address, int64_t nowMs);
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
    void makeRoom(int64_t nowMs);

    std::mutex m_lock;
    std::unordered_map<uint32_t, Entry> m_entries;
    SharedLineRateLimit m_refusalLines{1, 1000};
};
