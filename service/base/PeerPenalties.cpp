#include "PeerPenalties.h"

#include <iterator>

int64_t PeerPenalties::remainingMs(uint32_t address, int64_t nowMs) const
{
    auto found = m_records.find(address);
    if (found == m_records.end() || found->second.exemptUntilMs > nowMs)
        return 0;
    int64_t left = found->second.untilMs - nowMs;
    return left > 0 ? left : 0;
}

int64_t PeerPenalties::standing(uint32_t address, int64_t nowMs) const
{
    auto found = m_records.find(address);
    if (found == m_records.end() || found->second.exemptUntilMs > nowMs || found->second.untilMs == 0)
        return 0;
    return nowMs - found->second.untilMs < RememberedMs ? found->second.untilMs : 0;
}

void PeerPenalties::endedWithoutLogon(uint32_t address, int64_t nowMs)
{
    Record* record = recordFor(address, nowMs);
    if (!record || record->exemptUntilMs > nowMs)
        return;
    int64_t from = record->untilMs > nowMs ? record->untilMs : nowMs;
    int64_t until = from + StepMs;
    record->untilMs = until < nowMs + MaxMs ? until : nowMs + MaxMs;
}

void PeerPenalties::loggedOn(uint32_t address, int64_t nowMs)
{
    Record* record = recordFor(address, nowMs);
    if (!record)
        return;
    record->untilMs = 0;
    record->exemptUntilMs = nowMs + ExemptMs;
}

PeerPenalties::Record* PeerPenalties::recordFor(uint32_t address, int64_t nowMs)
{
    auto found = m_records.find(address);
    if (found != m_records.end())
        return &found->second;
    if (m_records.size() >= MaxAddresses)
        forgetSpent(nowMs);
    if (m_records.size() >= MaxAddresses)
        return nullptr;
    return &m_records[address];
}

// At most once a second, so that a flood from addresses not remembered costs no scan a try.
void PeerPenalties::forgetSpent(int64_t nowMs)
{
    if (nowMs - m_sweptMs < SweepIntervalMs)
        return;
    m_sweptMs = nowMs;
    for (auto it = m_records.begin(); it != m_records.end();) {
        bool spent = nowMs - it->second.untilMs >= RememberedMs && it->second.exemptUntilMs <= nowMs;
        it = spent ? m_records.erase(it) : std::next(it);
    }
}
