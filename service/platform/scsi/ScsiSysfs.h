#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ScsiDeviceInfo.h"
#include "ScsiName.h"

// One SCSI unit as sysfs lists it under its host.
struct SysfsUnit {
    ScsiAddress address;
    bool claimed = false;            // an upper-level driver (disk, CD, tape, changer) holds it
    std::vector<uint8_t> inquiry;
    std::string genericNode;         // "sg3", or empty without the generic driver
};

// What sysfs says about SCSI units, read below a root that tests replace with a tree of their
// own. Entries are sysfs paths of a device's class node relative to the root ("block/sr0").
class ScsiSysfs {
public:
    explicit ScsiSysfs(std::string root);

    // The class node of a named device ("block/sr0", "class/scsi_tape/st0"...).
    static std::string entryOf(const ScsiName& name);

    // The indices present for one family, ascending (srN, sdX, stN, schN).
    std::vector<uint32_t> present(ScsiNameKind kind) const;

    bool address(const std::string& entry, ScsiAddress& out) const;
    bool inquiry(const std::string& entry, std::vector<uint8_t>& out) const;
    // The serial number from the unit's cached serial number page; empty when there is none.
    std::string serial(const std::string& entry) const;
    uint32_t busType(uint32_t host) const;
    // Block queue limits of a disk or CD entry.
    bool blockLimits(const std::string& entry, ScsiAdapterLimits& out) const;
    // What the host adapter itself reports (scatter-gather entries, queueing).
    bool hostLimits(uint32_t host, ScsiAdapterLimits& out) const;
    bool hostExists(uint32_t host) const;
    std::vector<SysfsUnit> hostUnits(uint32_t host) const;
    // Asks udev to look at a device again.
    bool triggerChange(const std::string& entry, std::string& error) const;

private:
    std::string path(const std::string& relative) const;
    bool readText(const std::string& relative, std::string& out) const;
    bool readNumber(const std::string& relative, uint64_t& out) const;
    bool readBytes(const std::string& relative, std::vector<uint8_t>& out) const;
    std::vector<std::string> list(const std::string& relative) const;

    std::string m_root;
};

// "H:C:T:L" as sysfs names a unit; false when a part does not fit the address.
bool parseUnitName(const std::string& text, ScsiAddress& out);
