#pragma once
#include <vector>

#include "ItemList.h"
#include "String.h"

class ServerLink;
class iScsiDevice;

// How the server reaches the machine's local SCSI devices: the pass-through layer's names and
// the device class that sends commands through it.
class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    // The names of the devices present, in discovery order.
    virtual std::vector<String> enumerate() = 0;
    // Whether the path opens for reading and writing, sharing reads.
    virtual bool canOpen(const String& path) = 0;
    // A new pass-through device for the path, not yet opened; null when none can be made.
    virtual iScsiDevice* createDevice(ServerLink* server, const String& path, ItemList&& parameters) = 0;
};
