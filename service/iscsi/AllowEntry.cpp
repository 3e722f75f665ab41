#include "AllowEntry.h"

#include <cstdio>

#include "ConfSecrets.h"
#include "ObjectId.h"
#include "DeviceName.h"

namespace {

constexpr int DescribeLineLimit = 4095;

void appendIfSet(ItemList& out, const char* name, const String& value, bool secret)
{
    if (!value.isEmpty())
        out.append(new ParamItem(name, shownValue(value, secret)));
}

const char* masked(const String& secret)
{
    return shownValue(secret, !secret.isEmpty());
}

}

bool AllowEntry::namesDevice(const ItemList& allowList, const String& device)
{
    if (device.isEmpty())
        return false;
    for (ListWalk<AllowEntry> walk(allowList); walk; walk.advance()) {
        const AllowEntry& entry = **walk;
        if (!entry.m_device.isEmpty() && sameDeviceName(entry.m_device, device))
            return true;
    }
    return false;
}

void AllowEntry::describe(ItemList& out, String& text) const
{
    String id = formatObjectId(this);
    out.append(new ParamItem("Id", id));
    appendIfSet(out, "device", m_device, false);
    appendIfSet(out, "chapLocalName", m_chapLocalName, false);
    appendIfSet(out, "chapLocalSecret", m_chapLocalSecret, true);
    appendIfSet(out, "chapPeerName", m_chapPeerName, false);
    appendIfSet(out, "chapPeerSecret", m_chapPeerSecret, true);
    char line[DescribeLineLimit + 1];
    std::snprintf(line, sizeof line,
                  "[%s] allow -device:\"%s\" -chapLocalName:\"%s\" -chapLocalSecret:\"%s\" -chapPeerName:\"%s\" "
                  "-chapPeerSecret:\"%s\"\n",
                  id.data(), m_device.data(), m_chapLocalName.data(), masked(m_chapLocalSecret),
                  m_chapPeerName.data(), masked(m_chapPeerSecret));
    text.append(line);
}
