#pragma once
#include <cstddef>

// Process-heap blocks. heapAlloc never returns null: exhaustion is a BUG CHECK.
void* heapAlloc(size_t size);
void heapFree(void* block);
