#pragma once
#include <cstdint>
#include <vector>

#include "IsnsClient.h"
#include "String.h"

// Registers targets as nodes of the service's entity with one iSNS server, one short session
// each: connect, one or two exchanges, disconnect. Runs on one thread at a time.
class IsnsRegistrar {
public:
    static constexpr size_t MaxLocalAddresses = 16;

    // Local addresses in host byte order; the first is the portal of the entity.
    IsnsRegistrar(const String& host, int port, const String& entityId, std::vector<uint32_t> localAddresses);

    void registerTarget(const String& targetName, const String& deviceName, int portalPort);
    void unregisterTarget(const String& targetName);

private:
    void fillRecord(IsnsRecord& record, const String& targetName, const String& deviceName, int portalPort) const;
    void addFurtherPortals(const IsnsRecord& record, int portalPort);
    void forgetName(const String& targetName);

    IsnsClient m_client;
    String m_entityId;
    std::vector<uint32_t> m_localAddresses;
    // Names registered through this object, in order; the first is the source of later ones.
    std::vector<String> m_names;
};
