#pragma once
#include <cstdint>
#include <vector>

#include "HalvexProvider.h"
#include "ItemList.h"

// A ParamItem list as the {name, value} array a provider takes, ended by a null name; the
// texts stay the items' own, so the list must outlive the array.
class PairArray {
public:
    explicit PairArray(const ItemList& items)
    {
        for (ListWalk<ParamItem> walk(items); walk; walk.advance())
            m_pairs.push_back({(*walk)->name.data(), (*walk)->value.data()});
        m_pairs.push_back({nullptr, nullptr});
    }

    const HxPair* data() const { return m_pairs.data(); }
    uint32_t count() const { return uint32_t(m_pairs.size() - 1); }

private:
    std::vector<HxPair> m_pairs;
};
