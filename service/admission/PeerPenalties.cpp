#include "PeerPenalties.h"

#include <iterator>

int64_t PeerPenalties::remainingMs(uint32_t address, int64_t nowMs) const
{
    const Record* record = find(address);
    if (!record || record->exemptUntilMs > nowMs)
        return 0;
    int64_t left = record->untilMs - nowMs;
    return left > 0 ? left : 0;
}

int64_t PeerPenalties::standing(uint32_t address, int64_t nowMs) const
{
    const Record* record = find(address);
    if (!record || record->exemptUntilMs > nowMs || record->untilMs == 0)
        return 0;
    return nowMs - record->untilMs < RememberedMs ? record->untilMs : 0;
}

void PeerPenalties::endedWithoutLogon(uint32_t address, int64_t nowMs)
{
    Record& record = recordFor(address, nowMs);
    if (record.exemptUntilMs > nowMs)
        return;
    int64_t from = record.untilMs > nowMs ? record.untilMs : nowMs;
    int64_t until = from + StepMs;
    record.untilMs = until < nowMs + MaxMs ? until : nowMs + MaxMs;
}

void PeerPenalties::loggedOn(uint32_t address, int64_t nowMs)
{
    auto found = m_records.find(address);
    if (found == m_records.end() && m_records.size() >= MaxAddresses)
        forgetSpent(nowMs);
    if (found == m_records.end() && m_records.size() >= MaxAddresses)
        return;
    Record& record = m_records[address];
    record.untilMs = 0;
    record.exemptUntilMs = nowMs + ExemptMs;
}

// An address not remembered while the table is full counts as the others.
const PeerPenalties::Record* PeerPenalties::find(uint32_t address) const
{
    auto found = m_records.find(address);
    if (found != m_records.end())
        return &found->second;
    return m_records.size() >= MaxAddresses ? &m_others : nullptr;
}

PeerPenalties::Record& PeerPenalties::recordFor(uint32_t address, int64_t nowMs)
{
    auto found = m_records.find(address);
    if (found != m_records.end())
        return found->second;
    if (m_records.size() >= MaxAddresses)
        forgetSpent(nowMs);
    if (m_records.size() >= MaxAddresses)
        return m_others;
    return m_records[address];
}

// At most once a second, so that a flood from addresses not remembered costs no scan a try.
// A full table keeps only penalties that still run and exemptions.
void PeerPenalties::forgetSpent(int64_t nowMs)
{
    if (nowMs - m_sweptMs < SweepIntervalMs)
        return;
    m_sweptMs = nowMs;
    for (auto it = m_records.begin(); it != m_records.end();) {
        bool spent = it->second.untilMs <= nowMs && it->second.exemptUntilMs <= nowMs;
        it = spent ? m_records.erase(it) : std::next(it);
    }
}
