#include "ByteBuffer.h"

#include <cstdint>

#include "Heap.h"

bool ByteBuffer::reserve(uint32_t size, uint32_t headroom, uint32_t alignMask)
{
    uint32_t rounded = (size + 3) & ~3u;
    uint32_t need = headroom + rounded + (alignMask ? alignMask + 1 : 0);
    if (capacity < need) {
        free();
        buf = static_cast<uint8_t*>(heapAlloc(need));
        capacity = need;
    }
    offset = headroom;
    len = rounded;
    uintptr_t start = reinterpret_cast<uintptr_t>(buf) + offset;
    if (alignMask && (start & alignMask))
        offset += uint32_t(((start + alignMask) & ~uintptr_t(alignMask)) - start);
    return true;
}

void ByteBuffer::free()
{
    if (buf)
        heapFree(buf);
    buf = nullptr;
    capacity = offset = len = 0;
}
