#pragma once
#include <atomic>
#include <cstdint>

// The connections still in login: how many may be at once, and how long a login may take.
// Before a login completes nothing is known of the peer, so these bound what it can hold.
class LoginAdmission {
public:
    // Above an initiator's own login time-out (15 s for open-iscsi), so a login the initiator
    // still waits for is never cut, and short enough that a silent peer frees its slot soon.
    static constexpr uint32_t DefaultTimeoutMs = 20000;
    static constexpr int MaxCap = 256;
    static constexpr int MinCap = 8;
    // Descriptors of the limit that one connection in login may take of it, with room to spare.
    static constexpr int DescriptorsPerSlot = 32;

    LoginAdmission();

    // False when the cap is reached.
    bool enter();
    void leave();
    void setLimits(int cap, uint32_t timeoutMs);
    int cap() const { return m_cap.load(); }
    uint32_t timeoutMs() const { return m_timeoutMs.load(); }
    int inLogin() const { return m_inLogin.load(); }

private:
    std::atomic<int> m_inLogin{0};
    std::atomic<int> m_cap;
    std::atomic<uint32_t> m_timeoutMs{DefaultTimeoutMs};
};
