#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "CheckBudget.h"
#include "SharedLineRateLimit.h"

// Failed logons (passwords and CHAP answers) from one address make the next try from there
// wait. A few typing errors cost nothing; after them the wait doubles up to a bound, and an
// address that has not failed for a while is forgotten, so nobody is locked out for good.
// A try waits at most its address's current delay, never behind other tries' failures, and
// then only for its turn in the budget of checks below. Addresses beyond those remembered fail
// as one, so that many addresses guess no faster than one may; that shared delay lasts one
// longest delay after the last of their failures. An address that logged on lately has its
// own delay only, whatever other addresses fail.
class LogonThrottle {
public:
    static constexpr int FreeFailures = 5;
    static constexpr uint32_t FirstDelayMs = 1000;
    static constexpr uint32_t MaxDelayMs = 30000;
    static constexpr int64_t ForgetMs = 15 * 60 * 1000;
    static constexpr size_t MaxAddresses = 4096;
    // A table this wide costs a few MB; the check budget keeps its guessers as slow as the
    // default table's.
    static constexpr size_t WideAddresses = 65536;
    static constexpr int64_t LoggedOnLatelyMs = 24 * 60 * 60 * 1000;
    static constexpr size_t MaxLoggedOn = 4096;
    // Answers checked for addresses that have not logged on lately, all together: a
    // burst, then fewer a second than the default table's addresses get at their longest delay.
    // Half are kept for addresses with no failure remembered, so that a guesser's repeated
    // answers leave a newcomer its turn.
    static constexpr int CheckBurst = 1024;
    static constexpr int ChecksPerSecond = 128;

    explicit LogonThrottle(size_t maxAddresses = MaxAddresses);

    // How long a try from the address at nowMs must wait.
    uint32_t delayFor(uint32_t address, int64_t nowMs);
    // For a caller that waited its address's delay: 0 when the try may be checked now, the
    // check then counted in the budget of addresses that have not logged on lately; otherwise
    // how long to wait before asking again.
    uint32_t takeCheck(uint32_t address, int64_t nowMs);
    // For a caller that answers at once instead of waiting: true when a try may be checked now,
    // and another try from the address then waits as if this one had failed until its outcome
    // is told.
    bool claimTurn(uint32_t address, int64_t nowMs);
    void failed(uint32_t address, int64_t nowMs);
    void succeeded(uint32_t address, int64_t nowMs);
    void succeeded(uint32_t address);
    // The address passed a check within LoggedOnLatelyMs: its tries are never slowed by others'.
    bool loggedOnLately(uint32_t address, int64_t nowMs);
    static uint32_t delayAfter(int failures);

    // At most one refusal line a second, whatever the number of addresses.
    SharedLineRateLimit& refusalLines() { return m_refusalLines; }

private:
    struct Entry {
        int failures = 0;
        int64_t nextMs = 0;
        int64_t lastFailureMs = 0;
    };
    struct LoggedOn {
        int64_t atMs = 0;
        Entry entry;
    };
    // The failures of the addresses not remembered, and which of them holds the turn.
    struct Shared {
        Entry entry;
        bool claimed = false;
        uint32_t claimant = 0;
    };
    static constexpr int64_t SweepIntervalMs = 1000;

    // The address's failures, the shared ones when it is not remembered and there is no room
    // for it, or null when it has none.
    Entry* find(uint32_t address, int64_t nowMs);
    CheckBudget& budgetFor(const Entry* entry) { return entry ? m_repeatedChecks : m_firstChecks; }
    LoggedOn* findLoggedOn(uint32_t address, int64_t nowMs);
    void rememberLoggedOn(uint32_t address, int64_t nowMs);
    void forgetQuiet(int64_t nowMs);

    const size_t m_maxAddresses;
    std::mutex m_lock;
    std::unordered_map<uint32_t, Entry> m_entries;
    std::unordered_map<uint32_t, LoggedOn> m_loggedOn;
    Shared m_others;
    int64_t m_sweptMs = 0;
    CheckBudget m_firstChecks{CheckBurst / 2, ChecksPerSecond / 2};
    CheckBudget m_repeatedChecks{CheckBurst / 2, ChecksPerSecond / 2};
    SharedLineRateLimit m_refusalLines{1, 1000};
};
