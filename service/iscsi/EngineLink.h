#pragma once
#include <cstdint>

#include "CritSection.h"
#include "DataBufferBudget.h"
#include "Handle.h"
#include "ItemList.h"
#include "LoginAdmission.h"
#include "LogonThrottle.h"
#include "String.h"

class iScsiConnection;
class iScsiSession;
class iScsiTarget;

// What connections, sessions and tasks ask of the server that accepted them. The server lock
// guards the lists and lookups below; the engine takes it before its session's lock.
class EngineLink {
public:
    virtual CritSection& lock() = 0;
    // False once the server stops: its stop walked the sessions before this one joined.
    virtual bool addSession(iScsiSession* session) = 0;
    virtual void removeSession(iScsiSession* session) = 0;
    virtual void removeConnection(iScsiConnection* connection) = 0;
    // Walks the sessions; the caller holds the server lock.
    virtual const ItemList& sessions() const = 0;
    virtual iScsiTarget* findTarget(const String& name) = 0;
    virtual bool checkAccess(const String& initiatorName, const String& deviceName) = 0;
    // Whether the address is one of this machine's own.
    virtual bool getLocalAddress(uint32_t address) = 0;
    // AllowEntry records; read under the server lock.
    virtual const ItemList& allowList() const = 0;
    virtual int sendTargets(iScsiSession* session, const String& value, uint8_t* buffer, int size) = 0;
    // Re-adds the target's device with its pending update once no session uses the target;
    // the caller holds the server lock.
    virtual void applyPendingUpdate(iScsiTarget* target) = 0;
    virtual LoginAdmission& logins() = 0;
    // Failed CHAP answers by address.
    virtual LogonThrottle& chapThrottle() = 0;
    virtual DataBufferBudget& dataBuffers() = 0;

    // Live connections and sessions, which the server's stop waits for.
    CountedEvent SessionCounter{0};

protected:
    ~EngineLink() = default;
};
