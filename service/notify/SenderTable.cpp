#include "SenderTable.h"

bool SenderTable::take(const void* channel)
{
    for (const void*& slot : m_channels)
        if (!slot) {
            slot = channel;
            return true;
        }
    return false;
}

void SenderTable::release(const void* channel)
{
    for (const void*& slot : m_channels)
        if (slot == channel) {
            slot = nullptr;
            return;
        }
}
