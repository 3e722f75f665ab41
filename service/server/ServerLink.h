#pragma once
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

protected:
    ~ServerLink() = default;
};
