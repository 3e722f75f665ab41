#pragma once
#include <memory>
#include <string>

#include "DriveMap.h"
#include "SgIoSystem.h"
#include "VirtualDriveSet.h"

// The machine's SCSI devices: the virtual drives of the drive map and, for every other name,
// the real devices through SG_IO. With virtual drives declared, the virtual port answers to
// "\\.\ScsiN:" with the map's port number.
class HostScsiSystem : public ScsiSystem {
public:
    // drives must be open already; the map's pins give real CD/DVD drives their letters.
    HostScsiSystem(const DriveMap& map, std::unique_ptr<VirtualDriveSet> drives, SgIoConfig config);

    std::unique_ptr<ScsiHandle> open(const std::string& name, uint32_t shareMode, std::string& error) override;
    std::vector<std::string> enumerate() override;
    bool announceLayoutChange(const std::string& name, std::string& error) override;
    std::unique_ptr<ScsiDiskWatch> watchDisks(ScsiDiskCallback callback, std::string& error) override;

private:
    std::unique_ptr<VirtualDriveSet> m_drives;
    SgIoSystem m_real;
};

// The drive map (HALVEX_DRIVES, else drives.conf in programFolder), its virtual drives and
// the real devices; null with error set when the map cannot be read. An image that names a
// folder of `imageFolders` is checked against it; each drive whose image cannot be opened is
// left out, with its line in leftOut.
std::unique_ptr<ScsiSystem> makeScsiSystem(const std::string& programFolder, const std::string& imageFolders,
                                           std::string& error, std::vector<std::string>& leftOut);
