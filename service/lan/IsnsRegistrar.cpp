#include "IsnsRegistrar.h"

#include <algorithm>
#include <arpa/inet.h>

#include "LogMessage.h"
#include "SharedLineRateLimit.h"
#include "StringPrintf.h"

namespace {

String ipv4Text(uint32_t hostOrder)
{
    in_addr address{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return String(text);
}

}

IsnsRegistrar::IsnsRegistrar(const String& host, int port, const String& entityId,
                             std::vector<uint32_t> localAddresses)
    : m_client(host.data(), uint16_t(port)), m_entityId(entityId), m_localAddresses(std::move(localAddresses))
{
    if (m_localAddresses.size() > MaxLocalAddresses)
        m_localAddresses.resize(MaxLocalAddresses);
}

void IsnsRegistrar::fillRecord(IsnsRecord& record, const String& targetName, const String& deviceName,
                               int portalPort) const
{
    record.portalAddress.kind = IsnsAddressKind::Ipv4;
    record.portalAddress.ipv4 = m_localAddresses.empty() ? 0 : m_localAddresses.front();
    record.portalPort = uint16_t(portalPort);
    record.nodeType = IsnsRecord::TargetNode;
    IsnsRecord::copyText(record.entityId, m_entityId.data());
    IsnsRecord::copyText(record.name, targetName.data());
    IsnsRecord::copyText(record.alias, deviceName.data());
}

void IsnsRegistrar::registerTarget(const String& targetName, const String& deviceName, int portalPort)
{
    int result = m_client.connect();
    if (result != 0) {
        LOG_PEER_ALWAYS(LogIsns, "Error connecting  to iSNS server. Error %d", result);
        return;
    }
    IsnsRecord record;
    fillRecord(record, targetName, deviceName, portalPort);
    String address = ipv4Text(record.portalAddress.ipv4);
    if (!m_names.empty()) {
        LOG(1, LogIsns, "Adding iSNS node  at address %s:%d, name '%s'", address.data(), portalPort, record.name);
        LOG(1, LogIsns, "First iSNS node name '%s'", m_names.front().data());
        result = m_client.registerNode(m_names.front().data(), record);
    } else {
        LOG(1, LogIsns, "Registering new iSNS node  at address %s:%d, name '%s'", address.data(), portalPort,
            record.name);
        result = m_client.registerEntity(record);
    }
    if (result != 0) {
        LOG_PEER_ALWAYS(LogIsns, "Error registering iSNS node at adress %s:%d. Error %d.", address.data(), portalPort,
                   result);
        m_client.disconnect();
        return;
    }
    m_names.push_back(String(record.name));
    addFurtherPortals(record, portalPort);
    m_client.disconnect();
}

void IsnsRegistrar::addFurtherPortals(const IsnsRecord& record, int portalPort)
{
    if (m_localAddresses.size() < 2)
        return;
    String portals;
    for (size_t i = 1; i < m_localAddresses.size(); ++i)
        portals = stringPrintf("%s%s%s:%d", portals.data(), i > 1 ? "," : "", ipv4Text(m_localAddresses[i]).data(),
                               portalPort);
    LOG(1, LogIsns, "Adding  target portal  at address '%s'", portals.data());
    int result = m_client.addPortals(record, portals.data());
    if (result != 0)
        LOG_PEER_ALWAYS(LogIsns, " Error adding  target portal  at address '%s'. Error %d", portals.data(), result);
}

// The name leaves the sources even when the server did not confirm: a detached target may be
// gone from the server, which refuses every registration that names it as the source.
void IsnsRegistrar::unregisterTarget(const String& targetName)
{
    forgetName(targetName);
    if (m_client.connect() != 0) {
        LOG_PEER_ALWAYS(LogIsns, "Error connecting  to iSNS server");
        return;
    }
    LOG(1, LogIsns, "Unregistering isns node");
    int result = m_client.deregisterNode(targetName.data());
    if (result != 0)
        LOG_PEER_ALWAYS(LogIsns, "Error unregistering isns node  Error %d.", result);
    m_client.disconnect();
}

void IsnsRegistrar::forgetName(const String& targetName)
{
    auto found = std::find_if(m_names.begin(), m_names.end(),
                              [&](const String& name) { return name.equals(targetName.data()); });
    if (found != m_names.end())
        m_names.erase(found);
}
