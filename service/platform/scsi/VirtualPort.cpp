#include "VirtualPort.h"

#include "VirtualHandle.h"

ScsiResult VirtualPort::passThrough(const ScsiCommand& command)
{
    VirtualDrive* drive = m_drives.at(command.bus, command.target, command.lun);
    if (drive)
        return executeVirtual(*drive, command);
    ScsiResult result;
    result.error = "no unit " + std::to_string(command.bus) + "." + std::to_string(command.target) + "."
                   + std::to_string(command.lun) + " on the virtual SCSI port";
    return result;
}

bool VirtualPort::adapterLimits(ScsiAdapterLimits& out, std::string& error)
{
    const VirtualDrive* chosen = nullptr;
    for (const auto& drive : m_drives.drives())
        if (!chosen || (chosen->claimed() && !drive->claimed()))
            chosen = drive.get();
    if (!chosen)
        return ScsiHandle::adapterLimits(out, error);
    out = virtualLimits(*chosen);
    return true;
}

bool VirtualPort::portInquiry(ScsiPortInquiry& out, std::string&)
{
    ScsiPortInquiry inquiry;
    for (const VirtualDriveSet::PortDevice& device : m_drives.portInquiry()) {
        inquiry.add(device.bus, {device.target, device.lun, device.claimed,
                                 {std::begin(device.inquiry), std::end(device.inquiry)}});
    }
    out = std::move(inquiry);
    return true;
}
