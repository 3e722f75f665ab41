#pragma once
#include <atomic>
#include <cstdint>

#include "PeerAdmission.h"

// The connections still in login: how many may be at once, from one address and in all, and
// how long a login may take. Before a login completes nothing is known of the peer, so these
// bound what it can hold; the share of one address keeps a single peer from holding them all,
// and room made from the longest silent keeps a few from doing so.
class LoginAdmission : public PeerAdmission {
public:
    // Above an initiator's own login time-out (15 s for open-iscsi), so a login the initiator
    // still waits for is never cut, and short enough that a silent peer frees its slot soon.
    static constexpr uint32_t DefaultTimeoutMs = 20000;
    static constexpr int MaxCap = 256;
    static constexpr int MinCap = 8;
    // Descriptors of the limit that one connection in login may take of it, with room to spare.
    static constexpr int DescriptorsPerSlot = 32;
    // One address may hold a quarter of the slots, but never fewer than a host logging in to
    // two targets at once needs.
    static constexpr int AddressShare = 4;
    static constexpr int MinPerAddress = 2;

    LoginAdmission();

    void setLimits(int cap, uint32_t timeoutMs);
    uint32_t timeoutMs() const { return m_timeoutMs.load(); }

private:
    explicit LoginAdmission(int cap);
    static int perAddressFor(int cap);

    std::atomic<uint32_t> m_timeoutMs{DefaultTimeoutMs};
};
