#pragma once
#include <cstddef>

// Process-heap blocks. heapAlloc never returns null: exhaustion is a BUG CHECK.
void* heapAlloc(size_t size);
void heapFree(void* block);
// Gives the whole pages inside [start, start + length) of a block in use back to the system;
// they read as zeros when touched again.
void heapDropPages(void* start, size_t length);
// Blocks freed stay with the heap for the next ones of their size rather than going back to the
// system, which would fault each of their pages in again when taken.
void heapKeepFreedBlocks();
