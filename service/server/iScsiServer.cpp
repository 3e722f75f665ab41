#include "iScsiServer.h"

#include <unistd.h>

#include "ConfSettings.h"
#include "DeviceCheck.h"
#include "DeviceName.h"
#include "LogMessage.h"
#include "iScsiDevice.h"
#include "iScsiTarget.h"
#include "iScsiConnection.h"
#include "iScsiSession.h"

namespace {

String shortHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return String();
    for (char* p = name; *p; ++p)
        if (*p == '.') {
            *p = 0;
            break;
        }
    return String(name);
}

}

iScsiServer::iScsiServer(const String& configFileName) : m_config(configFileName)
{
    FUNC_TRACE("iScsiServer::iScsiServer");
    m_hostName = shortHostName();
}

iScsiServer::~iScsiServer()
{
    FUNC_TRACE("iScsiServer::~iScsiServer");
    stop();
    {
        CritSectionLock guard(m_lock);
        m_devices.clear();
        m_plugins.clear();
    }
    closeNotifications();
    ItemList isnsServers;
    {
        CritSectionLock guard(m_lock);
        // Sessions are reference counted and delete themselves; the list only links them.
        while (ListItem* session = m_sessions.first())
            session->unlink();
        isnsServers.moveFrom(m_isnsServers);
    }
    finishIsns(isnsServers);
    // A last release may still be inside the counter that woke the waiter: let it leave.
    SessionCounter.count();
}

void iScsiServer::stop()
{
    FUNC_TRACE("iScsiServer::stop");
    CritSectionLock guard(m_lock);
    notify(6, "Service has been shut down");
    // The listeners own their sockets and close them once they see the stop.
    m_listenStop.set();
    for (ListWalk<iScsiSession> walk(m_sessions); walk; walk.advance())
        (*walk)->stop();
}

void iScsiServer::detachAllTargets()
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance())
        if (iScsiTarget* target = (*walk)->target())
            target->detachFromDevice();
    m_devices.clear();
}

bool iScsiServer::addSession(iScsiSession* session)
{
    FUNC_TRACE("iScsiServer::addSession");
    ASSERT(session->server() == this);
    CritSectionLock guard(m_lock);
    m_tsih = uint16_t(m_tsih + 2);
    session->tsih = m_tsih;
    m_sessions.append(session);
    return waitOne(m_listenStop, 0) != 0;
}

void iScsiServer::removeSession(iScsiSession* session)
{
    FUNC_TRACE("iScsiServer::removeSession");
    ASSERT(session->server() == this);
    CritSectionLock guard(m_lock);
    session->unlink();
}

void iScsiServer::removeConnection(iScsiConnection* connection)
{
    FUNC_TRACE("iScsiServer::removeConnection");
    ASSERT(connection->server() == this);
    CritSectionLock guard(m_lock);
    connection->unlink();
}

void iScsiServer::addDevice(iScsiDevice* device)
{
    FUNC_TRACE("iScsiServer::addDevice");
    ASSERT(device->server() == this);
    CritSectionLock guard(m_lock);
    m_devices.append(device);
}

void iScsiServer::removeDevice(iScsiDevice* device)
{
    FUNC_TRACE("iScsiServer::removeDevice");
    ASSERT(device->server() == this);
    CritSectionLock guard(m_lock);
    device->unlink();
}

void iScsiServer::deleteDevice(iScsiDevice* device)
{
    CritSectionLock guard(m_lock);
    device->unlink();
    if (device->uses() > 0)
        device->retire();
    else
        delete device;
}

iScsiTarget* iScsiServer::findTarget(const String& name)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance()) {
        iScsiTarget* target = (*walk)->target();
        if (target && target->name().equalsNoCase(name))
            return target;
    }
    return nullptr;
}

iScsiDevice* iScsiServer::findDevice(const String& name)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance())
        if (sameDeviceName((*walk)->name(), name))
            return *walk;
    return nullptr;
}

bool iScsiServer::checkAccess(const String& initiatorName, const String& deviceName)
{
    CritSectionLock guard(m_lock);
    return m_config.checkAccess(initiatorName.data(), deviceName.data());
}

bool iScsiServer::checkDevice(iScsiDevice* device)
{
    CritSectionLock guard(m_lock);
    return checkDeviceEligibility(*device, m_devices, AllowOnlyRecordableCd);
}
