#pragma once
#include <cstdint>
#include <string>

// The families of device names the layer opens. Each has a Windows form ("\\.\E:",
// "\\.\Cdrom0", "\\.\PhysicalDrive0", "\\.\Tape0", "\\.\Changer0", "\\.\Scsi0:"), the same
// without the "\\.\" prefix, and (but letters and ports) the Linux node ("/dev/sr0", "/dev/sda",
// "/dev/st0" or "/dev/nst0", "/dev/sch0").
enum class ScsiNameKind { Invalid, Letter, Cdrom, Disk, Tape, Changer, Port };

struct ScsiName {
    ScsiNameKind kind = ScsiNameKind::Invalid;
    char letter = 0;    // upper case, for Letter
    uint32_t index = 0; // for the others
    bool operator==(const ScsiName&) const = default;
};

ScsiName parseScsiName(const std::string& text);

// The Windows form of a name, as discovery lists it.
std::string windowsName(const ScsiName& name);

// sd disks: "sda" is index 0, "sdz" 25, "sdaa" 26.
std::string diskNodeName(uint32_t index);
bool parseDiskNodeName(const std::string& node, uint32_t& index);

// Why a name was refused, for the log.
std::string badScsiNameText(const std::string& text);
