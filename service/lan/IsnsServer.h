#pragma once
#include <memory>

#include "ItemList.h"
#include "OrderedWorker.h"
#include "String.h"

class IsnsRegistrar;

// One configured iSNS server. Registrations and removals are queued to one worker of its
// own, so they keep their order and never run on a thread that holds the server lock.
class IsnsServer : public ListItem {
public:
    IsnsServer(const String& host, int port, const String& entityId);
    // Queued registrations still run; nothing is deregistered.
    ~IsnsServer() override;

    void registerTarget(const String& targetName, const String& deviceName, int portalPort);
    void unregisterTarget(const String& targetName);
    // Waits until the queued registrations are done; false when timeoutMs passed first.
    bool drain(uint32_t timeoutMs) { return m_worker.drain(timeoutMs); }

private:
    std::shared_ptr<IsnsRegistrar> m_registrar;
    OrderedWorker m_worker;
};
