#include "EndedNexusHolds.h"

#include <algorithm>
#include <chrono>

size_t EndedNexusHolds::hold(const void* command, const ScsiBlockRange& blocks)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back({command, blocks});
    return m_entries.size();
}

void EndedNexusHolds::leave(const void* command)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [command](const Entry& entry) { return entry.command == command; });
        if (found == m_entries.end())
            return;
        *found = m_entries.back();
        m_entries.pop_back();
    }
    m_left.notify_all();
}

bool EndedNexusHolds::holdsBack(const ScsiBlockRange& blocks)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return overlapsLocked(blocks);
}

bool EndedNexusHolds::waitFor(const ScsiBlockRange& blocks, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_left.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !overlapsLocked(blocks); });
}

size_t EndedNexusHolds::count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}

bool EndedNexusHolds::overlapsLocked(const ScsiBlockRange& blocks) const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const Entry& entry) { return entry.blocks.overlaps(blocks); });
}
