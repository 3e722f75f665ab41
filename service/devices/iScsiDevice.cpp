#include "iScsiDevice.h"

#include <cstdio>
#include <memory>

#include "LogMessage.h"
#include "iScsiTarget.h"

namespace {

constexpr int DescribeTextLimit = 65535;

void appendItem(ItemList& items, const char* name, const String& value)
{
    items.append(new ParamItem(name, value));
}

}

iScsiDevice::iScsiDevice(ServerLink* server, const String& name, ItemList&& parameters)
    : m_server(server), m_name(name)
{
    ASSERT(server != 0);
    m_parameters.moveFrom(parameters);
    for (ListWalk<ParamItem> walk(m_parameters); walk; walk.advance()) {
        bool value = !(*walk)->value.equalsNoCase("no");
        if ((*walk)->name.equalsNoCase("clustered"))
            m_clustered = value;
        else if ((*walk)->name.equalsNoCase("reservation"))
            m_reservation = value;
    }
}

bool iScsiDevice::getDeviceInfo(ItemList&, String&)
{
    return false;
}

bool iScsiDevice::control(ItemList&, ItemList&)
{
    return false;
}

void iScsiDevice::cleanup()
{
    FUNC_TRACE("iScsiDevice::cleanup");
    if (m_target)
        m_target->detachFromDevice();
}

void iScsiDevice::describe(ItemList& items, String& text)
{
    char id[32];
    std::snprintf(id, sizeof(id), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    appendItem(items, "DeviceName", m_name);
    appendItem(items, "DeviceId", id);
    appendItem(items, "clustered", m_clustered ? "yes" : "no");
    appendItem(items, "reservation", m_reservation ? "yes" : "no");
    if (!m_type.isEmpty())
        appendItem(items, "DeviceType", m_type);
    if (m_target)
        m_target->describe(items);
    if (!getDeviceInfo(items, text)) {
        for (ListWalk<ParamItem> walk(m_parameters); walk; walk.advance())
            items.append(new ParamItem(**walk));
    }
    std::unique_ptr<char[]> area(new char[DescribeTextLimit + 1]);
    int used = std::snprintf(area.get(), DescribeTextLimit + 1, "[%s]: '%s'", id, m_name.c_str());
    if (m_target && !m_target->name().isEmpty() && used < DescribeTextLimit)
        used += std::snprintf(area.get() + used, DescribeTextLimit + 1 - used, " accesible as target '%s'",
                              m_target->name().c_str());
    if (used < DescribeTextLimit)
        std::snprintf(area.get() + used, DescribeTextLimit + 1 - used, "\n");
    text = area.get();
}
