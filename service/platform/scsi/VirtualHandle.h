#pragma once
#include "ScsiHandle.h"
#include "VirtualDrive.h"

// An open virtual drive. The drive belongs to the system that opened it and outlives the handle.
class VirtualHandle : public ScsiHandle {
public:
    explicit VirtualHandle(VirtualDrive& drive) : m_drive(drive) {}

    ScsiResult passThrough(const ScsiCommand& command) override;
    bool address(ScsiAddress& out, std::string& error) override;
    bool identity(ScsiIdentity& out, std::string& error) override;
    bool adapterLimits(ScsiAdapterLimits& out, std::string& error) override;
    bool deviceNumber(uint32_t& out, std::string& error) override;
    bool updateDiskProperties(std::string& error) override;

private:
    VirtualDrive& m_drive;
};

// A virtual drive's request, with a transfer only in a direction that has one.
ScsiResult executeVirtual(VirtualDrive& drive, const ScsiCommand& command);

ScsiAdapterLimits virtualLimits(const VirtualDrive& drive);
