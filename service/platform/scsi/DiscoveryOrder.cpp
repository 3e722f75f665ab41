#include "DiscoveryOrder.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t Letters = 24;
constexpr uint32_t PerFamily = 32;

bool rankOf(const ScsiName& name, uint32_t& rank)
{
    if (name.kind == ScsiNameKind::Letter) {
        rank = static_cast<uint32_t>(name.letter - 'C');
        return name.letter >= 'C' && name.letter <= 'Z';
    }
    uint32_t family = 0;
    switch (name.kind) {
    case ScsiNameKind::Cdrom: family = 0; break;
    case ScsiNameKind::Disk: family = 1; break;
    case ScsiNameKind::Tape: family = 2; break;
    case ScsiNameKind::Changer: family = 3; break;
    default: return false;
    }
    rank = Letters + family * PerFamily + name.index;
    return name.index < PerFamily;
}

}

std::vector<std::string> discoveryList(const std::vector<ScsiName>& names)
{
    std::vector<std::pair<uint32_t, std::string>> ranked;
    for (const ScsiName& name : names) {
        uint32_t rank = 0;
        if (rankOf(name, rank))
            ranked.emplace_back(rank, windowsName(name));
    }
    std::sort(ranked.begin(), ranked.end());
    ranked.erase(std::unique(ranked.begin(), ranked.end()), ranked.end());
    std::vector<std::string> list;
    for (auto& [rank, text] : ranked)
        list.push_back(std::move(text));
    return list;
}
