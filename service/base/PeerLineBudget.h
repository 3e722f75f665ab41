#pragma once
#include <cstddef>
#include <cstdint>

#include "LineRateLimit.h"
#include "PeerLineTable.h"

// Log lines that peers cause, limited by the peer's address: each site's lines of an address,
// then all the lines of the address, have a budget that a run of ordinary logins fits in,
// refilled at a rate that a normal initiator stays below; all addresses together have one more,
// so that a flood from many addresses writes little more than a flood from one. Both tables
// are bounded. The caller holds the time and a lock.
class PeerLineBudget {
public:
    struct Limits {
        LineLimits sitePerAddress;
        LineLimits perAddress;
        LineLimits allAddresses;
    };
    struct Verdict {
        bool write = false;
        // Lines of this site and address left out since its last written one.
        int leftOut = 0;
        // Lines left out of addresses that the tables have given up or could not hold.
        int othersLeftOut = 0;
    };

    PeerLineBudget(size_t addresses, const Limits& limits);

    // Whether a line of address at site may be written at nowMs, with the counts to write
    // before it.
    Verdict allow(uint32_t address, const void* site, int64_t nowMs);
    size_t addressesHeld() const { return m_addresses.size(); }
    size_t sitesHeld() const { return m_sites.size(); }

private:
    PeerLineTable m_sites;
    PeerLineTable m_addresses;
    LineRateLimit m_allAddresses;
};
