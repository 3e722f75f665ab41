#include "SenderTable.h"

bool SenderTable::take(const void* channel)
{
    for (const void*& slot : m_channels)
        if (!slot) {
            slot = channel;
            ++m_count;
            return true;
        }
    return false;
}

void SenderTable::release(const void* channel)
{
    for (const void*& slot : m_channels)
        if (slot == channel) {
            slot = nullptr;
            --m_count;
            return;
        }
}
