#include "SptiDeviceSource.h"

#include <string>

#include "ScsiDeviceInfo.h"
#include "ScsiSystem.h"
#include "iScsiSptiDevice.h"

std::vector<String> SptiDeviceSource::enumerate()
{
    std::vector<String> names;
    for (const std::string& name : m_system.enumerate())
        names.push_back(String(name.c_str()));
    return names;
}

bool SptiDeviceSource::canOpen(const String& path)
{
    std::string error;
    return m_system.open(path.data(), ScsiShareRead, error) != nullptr;
}

iScsiDevice* SptiDeviceSource::createDevice(ServerLink* server, const String& path, ItemList&& parameters)
{
    return new iScsiSptiDevice(server, m_system, path, std::move(parameters));
}
