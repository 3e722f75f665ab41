#include "VirtualDriveSet.h"

void VirtualDriveSet::open(const DriveMap& map, const std::string& imageFolders)
{
    m_drives.clear();
    m_leftOut.clear();
    m_port = map.port();
    uint8_t index = 0;
    for (const DriveEntry& entry : map.drives()) {
        std::string error;
        std::unique_ptr<VirtualDrive> drive = VirtualDrive::create(entry, m_port, index++, imageFolders, error);
        if (drive) {
            m_drives.push_back(std::move(drive));
            continue;
        }
        const std::string name = entry.name.empty() ? "-" : entry.name;
        m_leftOut.push_back("The virtual drive '" + name + "' (" + map.origin() + ", line " +
                            std::to_string(entry.line) + ") is left out: " + error);
    }
}

VirtualDrive* VirtualDriveSet::find(std::string_view name) const
{
    const std::string canonical = DriveMap::canonicalName(name);
    for (const std::unique_ptr<VirtualDrive>& drive : m_drives) {
        if (drive->claimed() && drive->name() == canonical)
            return drive.get();
    }
    return nullptr;
}

VirtualDrive* VirtualDriveSet::at(uint8_t bus, uint8_t target, uint8_t lun) const
{
    if (bus != 0 || lun != 0)
        return nullptr;
    for (const std::unique_ptr<VirtualDrive>& drive : m_drives)
        if (drive->address().target == target)
            return drive.get();
    return nullptr;
}

std::vector<VirtualDriveSet::PortDevice> VirtualDriveSet::portInquiry() const
{
    std::vector<PortDevice> devices;
    for (const std::unique_ptr<VirtualDrive>& drive : m_drives) {
        PortDevice device;
        device.bus = drive->address().bus;
        device.target = drive->address().target;
        device.lun = drive->address().lun;
        device.claimed = drive->claimed();
        drive->standardInquiry(device.inquiry);
        devices.push_back(device);
    }
    return devices;
}
