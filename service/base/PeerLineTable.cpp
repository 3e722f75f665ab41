#include "PeerLineTable.h"

#include <climits>
#include <iterator>

PeerLineTable::PeerLineTable(size_t capacity, LineLimits limits)
    : m_capacity(capacity), m_limits(limits), m_unplaced(limits.burst, limits.intervalMs)
{
}

LineRateLimit& PeerLineTable::linesOf(Key key, int64_t nowMs, bool& placed)
{
    placed = true;
    auto found = m_index.find(key);
    if (found != m_index.end()) {
        m_entries.splice(m_entries.begin(), m_entries, found->second);
        return found->second->lines;
    }
    if (m_entries.size() < m_capacity) {
        m_entries.push_front(Entry{key, LineRateLimit(m_limits.burst, m_limits.intervalMs)});
    } else {
        // A place is given up only when forgetting it gives its owner nothing back.
        Entry& oldest = m_entries.back();
        if (!oldest.lines.atRest(nowMs)) {
            placed = false;
            return m_unplaced;
        }
        addOthers(oldest.lines.takeSuppressed());
        m_index.erase(oldest.key);
        oldest = Entry{key, LineRateLimit(m_limits.burst, m_limits.intervalMs)};
        m_entries.splice(m_entries.begin(), m_entries, std::prev(m_entries.end()));
    }
    m_index[key] = m_entries.begin();
    return m_entries.front().lines;
}

int PeerLineTable::takeOthersLeftOut()
{
    addOthers(m_unplaced.takeSuppressed());
    int count = m_othersLeftOut;
    m_othersLeftOut = 0;
    return count;
}

void PeerLineTable::addOthers(int count)
{
    m_othersLeftOut = count > INT_MAX - m_othersLeftOut ? INT_MAX : m_othersLeftOut + count;
}
