#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ScsiBlockRange.h"

// The commands still at a target's device whose connection ended or whose session was
// reinstated or closed, each with its blocks. A later command to blocks of theirs, of any
// initiator, waits for them to leave, so that none of them lands after it; a command to other
// blocks goes on.
class EndedNexusHolds {
public:
    // `command` names the entry until leave; gives the number of entries.
    size_t hold(const void* command, const ScsiBlockRange& blocks);
    void leave(const void* command);
    bool holdsBack(const ScsiBlockRange& blocks);
    // Until no entry holds these blocks back, at most timeoutMs; false when one still does.
    bool waitFor(const ScsiBlockRange& blocks, uint32_t timeoutMs);
    size_t count();

private:
    struct Entry {
        const void* command;
        ScsiBlockRange blocks;
    };

    bool overlapsLocked(const ScsiBlockRange& blocks) const;

    std::mutex m_lock;
    std::condition_variable m_left;
    std::vector<Entry> m_entries;
};
