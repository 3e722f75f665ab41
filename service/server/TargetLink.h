#pragma once
#include <cstdint>

#include "String.h"

class DeviceLink;
class iScsiSession;

// What the engine asks of a target, until the target class joins the engine.
class TargetLink {
public:
    virtual ~TargetLink() = default;

    virtual const String& name() const = 0;
    virtual DeviceLink* device() const = 0;
    virtual int addRef() = 0;
    virtual int release() = 0;
    virtual void detachFromDevice() = 0;
    virtual bool openSession(iScsiSession* session) = 0;
    virtual void closeSession(iScsiSession* session) = 0;
    virtual void addRefusedInitiatorName(const String& name) = 0;
    virtual void removeRefusedInitiatorName(const String& name) = 0;
};
