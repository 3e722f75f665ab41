#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

// Addresses whose connections end without logging on (closed to make room, timed out, or left
// by the peer) are penalized for a time that grows with each such end, up to a bound; while
// it runs, their newcomers take no place from peers in good standing. An address that logged
// on lately is exempt. Beyond the addresses remembered, the others are penalized as one, so
// that many addresses escape no penalty that one would get. Not locked: its owner's lock
// covers it.
class PeerPenalties {
public:
    static constexpr int64_t StepMs = 10000;
    // No more than the longest logon delay, so that a person on the address of a peer that
    // keeps being penalized waits no longer than that delay.
    static constexpr int64_t MaxMs = 30000;
    static constexpr int64_t ExemptMs = 15 * 60 * 1000;
    // As many as a logon throttle's wide table: a flood from fewer addresses shares no record
    // with a peer that never failed. A few MB when full.
    static constexpr size_t MaxAddresses = 65536;

    // A penalty that ran out still counts when room is made for this long: such an address
    // gives way before one that never had one.
    static constexpr int64_t RememberedMs = 10 * 60 * 1000;

    // What is left of the address's penalty at nowMs; 0 when none or exempt.
    int64_t remainingMs(uint32_t address, int64_t nowMs) const;
    // When the address's penalty ends or ended, if lately; 0 when it had none, or is exempt.
    // Later is worse.
    int64_t standing(uint32_t address, int64_t nowMs) const;
    void endedWithoutLogon(uint32_t address, int64_t nowMs);
    void loggedOn(uint32_t address, int64_t nowMs);

private:
    struct Record {
        int64_t untilMs = 0;
        int64_t exemptUntilMs = 0;
    };
    static constexpr int64_t SweepIntervalMs = 1000;

    // The address's record, or the shared one when there is no room for it.
    Record& recordFor(uint32_t address, int64_t nowMs);
    const Record* find(uint32_t address) const;
    void forgetSpent(int64_t nowMs);

    std::unordered_map<uint32_t, Record> m_records;
    Record m_others;
    int64_t m_sweptMs = 0;
};
