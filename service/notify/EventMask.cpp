#include "EventMask.h"

uint32_t eventBit(int event)
{
    static const uint32_t Bits[] = {0x01, 0x02, 0x04, 0x04, 0x08, 0x10, 0x20};
    if (event < 1 || event > 7)
        return 0;
    return Bits[event - 1];
}

void addEventToMask(int event, uint32_t* mask)
{
    *mask |= eventBit(event);
}

bool isEventInMask(int event, uint32_t mask)
{
    uint32_t bit = eventBit(event);
    return (mask & bit) == bit;
}
