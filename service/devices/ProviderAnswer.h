#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HalvexProvider.h"
#include "ItemList.h"
#include "String.h"

// A buffer that a provider fills with records and texts pointing into it. Every pointer is
// checked against the buffer before it is followed, so a provider's mistake cannot make the
// service read outside it.
class ProviderAnswer {
public:
    // Above this a provider's size answer is refused.
    static constexpr uint32_t MaxSize = 1024 * 1024;

    // Zero-filled and 8-byte aligned.
    explicit ProviderAnswer(uint32_t size) : m_block((size + 7) / 8), m_size(size), m_used(size) {}

    void* begin() { return m_block.data(); }
    const void* begin() const { return m_block.data(); }
    // What the provider says it used; never more than the buffer.
    void setUsed(uint32_t used) { m_used = used < m_size ? used : m_size; }
    uint32_t used() const { return m_used; }

    // The record at p when all of it lies in the used part and is aligned, else null.
    template <class T>
    const T* record(const void* p) const
    {
        return static_cast<const T*>(inside(p, sizeof(T), alignof(T)));
    }
    // The text at p when it ends inside the used part.
    bool text(const char* p, String& out) const;
    // The pairs of a null-name-ended list into items; false when the list leaves the buffer.
    bool pairs(const HxPair* list, ItemList& items) const;
    // A device record: its name and pairs.
    bool entry(const HxDeviceEntry* entry, String& name, ItemList& items) const;

private:
    const void* inside(const void* p, size_t length, size_t alignment) const;

    std::vector<uint64_t> m_block;
    uint32_t m_size;
    uint32_t m_used;
};
