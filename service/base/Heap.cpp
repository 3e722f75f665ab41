#include "Heap.h"

#include <cstdlib>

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
