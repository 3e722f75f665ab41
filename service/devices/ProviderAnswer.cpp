#include "ProviderAnswer.h"

#include <cstring>

const void* ProviderAnswer::inside(const void* p, size_t length, size_t alignment) const
{
    auto start = reinterpret_cast<uintptr_t>(m_block.data());
    auto at = reinterpret_cast<uintptr_t>(p);
    if (!p || at < start || at % alignment != 0)
        return nullptr;
    size_t offset = at - start;
    if (offset > m_used || length > m_used - offset)
        return nullptr;
    return p;
}

bool ProviderAnswer::text(const char* p, String& out) const
{
    if (!inside(p, 1, 1))
        return false;
    size_t room = m_used - (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(m_block.data()));
    const void* end = std::memchr(p, 0, room);
    if (!end)
        return false;
    out.assign(p, int(static_cast<const char*>(end) - p));
    return true;
}

bool ProviderAnswer::pairs(const HxPair* list, ItemList& items) const
{
    for (const HxPair* pair = list;; ++pair) {
        // The list may end with a lone null name at the very end of the buffer.
        const auto* name = record<const char*>(&pair->name);
        if (!name)
            return false;
        if (!*name)
            return true;
        String text;
        String value;
        if (!record<HxPair>(pair) || !this->text(pair->name, text) || (pair->value && !this->text(pair->value, value)))
            return false;
        items.append(new ParamItem(text, value));
    }
}

bool ProviderAnswer::entry(const HxDeviceEntry* entry, String& name, ItemList& items) const
{
    return text(entry->name, name) && (!entry->pairs || pairs(entry->pairs, items));
}
