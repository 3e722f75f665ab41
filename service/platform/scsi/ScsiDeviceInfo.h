#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ScsiTypes.h"

// Share bits of an open, as the service's share mode counts them.
constexpr uint32_t ScsiShareRead = 1;
constexpr uint32_t ScsiShareWrite = 2;

// Bus kinds in the numbering the service logs (the storage bus-type codes).
enum ScsiBusType : uint32_t {
    ScsiBusUnknown = 0,
    ScsiBusScsi = 1,
    ScsiBusAta = 3,
    ScsiBusUsb = 7,
    ScsiBusIscsi = 9,
    ScsiBusSas = 10,
    ScsiBusSata = 11,
    ScsiBusFileBackedVirtual = 15,
};

// One request. bus, target and lun address a unit only through a SCSI port's handle;
// a device's own handle reaches its one unit whatever they say.
struct ScsiCommand {
    const uint8_t* cdb = nullptr;
    uint8_t cdbLength = 0;
    ScsiDirection direction = ScsiDirection::None;
    void* buffer = nullptr;
    uint32_t length = 0;
    uint32_t timeoutSeconds = 0;
    uint8_t bus = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
};

// Where a unit sits: adapter (port), bus (path), target id, LUN.
struct ScsiAddress {
    uint8_t port = 0;
    uint8_t bus = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
    bool operator==(const ScsiAddress&) const = default;
};

struct ScsiIdentity {
    uint8_t deviceType = 0x1F;
    bool removable = false;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    uint32_t busType = ScsiBusUnknown;
};

// What the adapter allows; 0 in a field means the adapter reported no such limit.
struct ScsiAdapterLimits {
    uint32_t maxTransferLength = 0;
    uint32_t maxPhysicalPages = 0;
    uint32_t alignmentMask = 0;
    uint32_t busType = ScsiBusUnknown;
    bool commandQueueing = false;
};

// One unit that a SCSI port knows, with its standard inquiry data.
struct ScsiPortUnit {
    uint8_t target = 0;
    uint8_t lun = 0;
    bool claimed = false;
    std::vector<uint8_t> inquiry;
};

// The units of a port by bus; a bus without units is an empty list.
struct ScsiPortInquiry {
    std::vector<std::vector<ScsiPortUnit>> buses;

    void add(uint8_t bus, ScsiPortUnit unit)
    {
        if (buses.size() <= bus)
            buses.resize(bus + 1u);
        buses[bus].push_back(std::move(unit));
    }
};
