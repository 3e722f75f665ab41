#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScsiHandle.h"

enum class ScsiDiskEvent { Arrival, Removal };

using ScsiDiskCallback = std::function<void(ScsiDiskEvent event, const std::string& name)>;

// A running watch for disks that come and go; destroying it stops it.
class ScsiDiskWatch {
public:
    virtual ~ScsiDiskWatch() = default;
};

// The machine's SCSI devices as the service sees them: opened by name, listed in discovery
// order, watched for disks that arrive or leave.
class ScsiSystem {
public:
    virtual ~ScsiSystem() = default;
    // shareMode holds ScsiShareRead / ScsiShareWrite; 0 asks for the device alone.
    virtual std::unique_ptr<ScsiHandle> open(const std::string& name, uint32_t shareMode,
                                             std::string& error) = 0;
    // The names of the devices present, in discovery order.
    virtual std::vector<std::string> enumerate() = 0;
    // Tells the local system that a disk's layout may have changed.
    virtual bool announceLayoutChange(const std::string& name, std::string& error) = 0;
    // The callback runs on a thread of the watch.
    virtual std::unique_ptr<ScsiDiskWatch> watchDisks(ScsiDiskCallback callback, std::string& error) = 0;
};
