#pragma once
#include "ScsiHandle.h"
#include "VirtualDriveSet.h"

// The virtual SCSI port: every virtual drive, claimed or not, by its target id. The drive set
// belongs to the system that opened the port and outlives it.
class VirtualPort : public ScsiHandle {
public:
    explicit VirtualPort(const VirtualDriveSet& drives) : m_drives(drives) {}

    ScsiResult passThrough(const ScsiCommand& command) override;
    // The limits of the drive that the port is there for: its first unclaimed one.
    bool adapterLimits(ScsiAdapterLimits& out, std::string& error) override;
    bool portInquiry(ScsiPortInquiry& out, std::string& error) override;

private:
    const VirtualDriveSet& m_drives;
};
