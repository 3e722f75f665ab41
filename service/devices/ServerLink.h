#pragma once
#include "CritSection.h"
#include "ItemList.h"
#include "String.h"

class iScsiDevice;

// What targets and devices ask of the server that owns them.
class ServerLink {
public:
    // The short host name that "$(host)" of a target-name template stands for.
    virtual String hostName() const = 0;
    // Whether a newly opened device may be exported.
    virtual bool checkDevice(iScsiDevice* device) = 0;
    // A target whose device opened is made known to the iSNS servers, and withdrawn again.
    virtual void registerIsns(const String& targetName, const String& deviceName) = 0;
    virtual void deregisterIsns(const String& targetName) = 0;
    // The server lock guards the device list; plug-ins add and remove their devices under it.
    virtual CritSection& lock() = 0;
    virtual const ItemList& devices() const = 0;
    virtual void addDevice(iScsiDevice* device) = 0;
    virtual void removeDevice(iScsiDevice* device) = 0;
    // Unlinks and deletes the device, or leaves the deletion to its last DeviceUse.
    virtual void deleteDevice(iScsiDevice* device) = 0;

protected:
    ~ServerLink() = default;
};
