#include "VirtualHandle.h"

ScsiResult executeVirtual(VirtualDrive& drive, const ScsiCommand& command)
{
    const bool transfer = command.direction != ScsiDirection::None;
    return drive.execute(command.cdb, command.cdbLength, command.direction, transfer ? command.buffer : nullptr,
                         transfer ? command.length : 0);
}

ScsiAdapterLimits virtualLimits(const VirtualDrive& drive)
{
    ScsiAdapterLimits limits;
    limits.maxTransferLength = drive.limits().maxTransferLength;
    limits.maxPhysicalPages = drive.limits().maxPhysicalPages;
    limits.alignmentMask = drive.limits().alignmentMask;
    limits.busType = drive.identity().busType;
    return limits;
}

ScsiResult VirtualHandle::passThrough(const ScsiCommand& command)
{
    return executeVirtual(m_drive, command);
}

bool VirtualHandle::address(ScsiAddress& out, std::string&)
{
    const VirtualDrive::Address& a = m_drive.address();
    out = {a.port, a.bus, a.target, a.lun};
    return true;
}

bool VirtualHandle::identity(ScsiIdentity& out, std::string&)
{
    const VirtualDrive::Identity& id = m_drive.identity();
    out.deviceType = id.peripheralType;
    out.removable = id.removable;
    out.vendor = id.vendor;
    out.product = id.product;
    out.revision = id.revision;
    out.serial = id.serial;
    out.busType = id.busType;
    return true;
}

bool VirtualHandle::adapterLimits(ScsiAdapterLimits& out, std::string&)
{
    out = virtualLimits(m_drive);
    return true;
}

bool VirtualHandle::deviceNumber(uint32_t& out, std::string& error)
{
    const std::optional<uint32_t> number = m_drive.deviceNumber();
    if (!number)
        return ScsiHandle::deviceNumber(out, error);
    out = *number;
    return true;
}

bool VirtualHandle::updateDiskProperties(std::string& error)
{
    // The local system never reads a virtual disk, so it has nothing to reread.
    if (m_drive.kind() != DriveKind::Disk)
        return ScsiHandle::updateDiskProperties(error);
    return true;
}
