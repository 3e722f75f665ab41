#include "iScsiServer.h"

#include "ConfSettings.h"
#include "IsnsServer.h"
#include "StringPrintf.h"

namespace {

// Registrations still queued at the end get this long in all.
constexpr uint32_t FinishMs = 15000;

// The portal port of every node: the first Connection record's, else Port.
int portalPort()
{
    return ConnectionTable.count > 0 ? ConnectionTable.port[0] : Port.load();
}

}

void iScsiServer::setIsnsServer(const String& host, int port)
{
    // The old servers' workers finish their queues on their own; nothing here waits for them.
    ItemList old;
    CritSectionLock guard(m_lock);
    old.moveFrom(m_isnsServers);
    if (host.isEmpty() || port == 0)
        return;
    // One entity per service instance: two services with one entity id would replace each other's nodes.
    String entityId = stringPrintf("Halvex iSCSI Target %s:%d", m_hostName.data(), Port.load());
    m_isnsServers.append(new IsnsServer(host, port, entityId));
}

void iScsiServer::registerIsns(const String& targetName, const String& deviceName)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<IsnsServer> walk(m_isnsServers); walk; walk.advance())
        (*walk)->registerTarget(targetName, deviceName, portalPort());
}

void iScsiServer::deregisterIsns(const String& targetName)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<IsnsServer> walk(m_isnsServers); walk; walk.advance())
        (*walk)->unregisterTarget(targetName);
}

void iScsiServer::finishIsns(ItemList& isnsServers)
{
    for (ListWalk<IsnsServer> walk(isnsServers); walk; walk.advance())
        (*walk)->drain(FinishMs);
}
