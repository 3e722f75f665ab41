#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "LineRateLimit.h"

// A burst of lines, then one more each interval.
struct LineLimits {
    int burst;
    int64_t intervalMs;
};

// The line limits of peers' addresses, or of each site's lines of an address, in a bounded
// table. When it is full, the entry used longest ago gives its place to a newcomer if its
// limit is whole again (it then holds nothing of its past); otherwise the newcomers share one
// limit. The caller holds the time and a lock.
class PeerLineTable {
public:
    struct Key {
        uint32_t address;
        // The site of the line, or null for all the address's lines.
        const void* site;
        bool operator==(const Key&) const = default;
    };

    PeerLineTable(size_t capacity, LineLimits limits);

    // The limit of key at nowMs: its own, or, with placed false, the one newcomers share.
    LineRateLimit& linesOf(Key key, int64_t nowMs, bool& placed);
    // Lines refused to entries given up and to newcomers without a place, since the last call.
    int takeOthersLeftOut();
    size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        Key key;
        LineRateLimit lines;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const
        {
            return std::hash<const void*>()(key.site) * 31 + key.address;
        }
    };

    void addOthers(int count);

    size_t m_capacity;
    LineLimits m_limits;
    // Most recently used first.
    std::list<Entry> m_entries;
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> m_index;
    LineRateLimit m_unplaced;
    int m_othersLeftOut = 0;
};
