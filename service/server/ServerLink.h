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

protected:
    ~ServerLink() = default;
};
