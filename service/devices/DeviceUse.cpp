#include "DeviceUse.h"

#include "ServerLink.h"
#include "iScsiDevice.h"

DeviceUse::DeviceUse(ServerLink& server, iScsiDevice& device) : m_server(server), m_device(device)
{
    CritSectionLock guard(m_server.lock());
    m_device.addUse();
}

DeviceUse::~DeviceUse()
{
    CritSectionLock guard(m_server.lock());
    if (m_device.dropUse())
        delete &m_device;
}
