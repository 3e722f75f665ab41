#pragma once
#include <cstdint>

#include "ItemList.h"

class iScsiServer;
class TargetLink;

// What the engine asks of an exported device, until the device classes join the engine.
// The server's device list owns these.
class DeviceLink : public ListItem {
public:
    virtual iScsiServer* server() const = 0;
    virtual const String& name() const = 0;
    // The target that exports the device, or null.
    virtual TargetLink* target() const = 0;
    virtual bool isActive() const = 0;
    virtual uint32_t maxTransferLength() const = 0;
};
