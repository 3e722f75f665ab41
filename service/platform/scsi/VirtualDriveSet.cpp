#include "VirtualDriveSet.h"

bool VirtualDriveSet::open(const DriveMap& map, const std::string& imageFolders)
{
    m_drives.clear();
    m_error.clear();
    m_port = map.port();
    uint8_t index = 0;
    for (const DriveEntry& entry : map.drives()) {
        std::unique_ptr<VirtualDrive> drive = VirtualDrive::create(entry, m_port, index++, imageFolders, m_error);
        if (!drive) {
            m_drives.clear();
            return false;
        }
        m_drives.push_back(std::move(drive));
    }
    return true;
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
    if (bus != 0 || lun != 0 || target >= m_drives.size())
        return nullptr;
    return m_drives[target].get();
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
