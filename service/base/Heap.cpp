#include "Heap.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "LogMessage.h"

void* heapAlloc(size_t size)
{
    void* buffer = std::malloc(size ? size : 1);
    BUG_CHECK(buffer);
    return buffer;
}

void heapFree(void* block)
{
    std::free(block);
}

void heapKeepFreedBlocks()
{
    // Transfers up to this size come from the heap; setting the thresholds also stops the
    // allocator from moving them after each large block, which trims the heap at every few
    // commands.
    constexpr int MmapThreshold = 4 << 20;
    constexpr int TrimThreshold = 8 << 20;
    mallopt(M_MMAP_THRESHOLD, MmapThreshold);
    mallopt(M_TRIM_THRESHOLD, TrimThreshold);
}

void heapDropPages(void* start, size_t length)
{
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t first = (uintptr_t(start) + page - 1) & ~(page - 1);
    uintptr_t end = (uintptr_t(start) + length) & ~(page - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}
