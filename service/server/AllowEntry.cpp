#include "AllowEntry.h"

bool AllowEntry::namesDevice(const ItemList& allowList, const String& device)
{
    if (device.isEmpty())
        return false;
    for (ListWalk<AllowEntry> walk(allowList); walk; walk.advance()) {
        const AllowEntry& entry = **walk;
        if (!entry.m_device.isEmpty() && entry.m_device.equalsNoCase(device))
            return true;
    }
    return false;
}
