#include "SpinSlots.h"

bool SpinSlots::take()
{
    int free = m_free.load(std::memory_order_relaxed);
    while (free > 0)
        if (m_free.compare_exchange_weak(free, free - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}
