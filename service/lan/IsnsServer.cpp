#include "IsnsServer.h"

#include <arpa/inet.h>

#include "HostAddresses.h"
#include "IsnsRegistrar.h"
#include "LogMessage.h"

namespace {

std::vector<uint32_t> localAddresses()
{
    std::vector<uint32_t> addresses;
    for (uint32_t address : hostIpv4Addresses())
        addresses.push_back(ntohl(address));
    return addresses;
}

}

IsnsServer::IsnsServer(const String& host, int port, const String& entityId)
{
    LOG(1, LogIsns, "creating iSNS server at address %s:%d", host.data(), port);
    m_registrar = std::make_shared<IsnsRegistrar>(host, port, entityId, localAddresses());
}

IsnsServer::~IsnsServer() = default;

void IsnsServer::registerTarget(const String& targetName, const String& deviceName, int portalPort)
{
    m_worker.post([registrar = m_registrar, targetName, deviceName, portalPort] {
        registrar->registerTarget(targetName, deviceName, portalPort);
    });
}

void IsnsServer::unregisterTarget(const String& targetName)
{
    m_worker.post([registrar = m_registrar, targetName] { registrar->unregisterTarget(targetName); });
}
