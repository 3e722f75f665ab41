#pragma once
#include <string>

#include "UniqueFd.h"
#include "ScsiHandle.h"
#include "ScsiName.h"
#include "ScsiSysfs.h"

// A claimed SCSI device (CD/DVD, disk, tape, changer) open on its Linux node.
class SgIoDevice : public ScsiHandle {
public:
    SgIoDevice(UniqueFd fd, const ScsiName& name, const ScsiSysfs& sysfs, std::string devRoot);

    ScsiResult passThrough(const ScsiCommand& command) override;
    bool address(ScsiAddress& out, std::string& error) override;
    bool identity(ScsiIdentity& out, std::string& error) override;
    bool adapterLimits(ScsiAdapterLimits& out, std::string& error) override;
    bool deviceNumber(uint32_t& out, std::string& error) override;
    bool volumes(std::vector<std::string>& out, std::string& error) override;
    ScsiLockResult lockVolume(const std::string& volume, std::unique_ptr<ScsiVolumeLock>& out,
                              std::string& error) override;
    bool updateDiskProperties(std::string& error) override;

private:
    bool isDisk() const { return m_name.kind == ScsiNameKind::Disk; }

    UniqueFd m_fd;
    ScsiName m_name;
    ScsiSysfs m_sysfs;
    std::string m_entry;
    std::string m_devRoot;
};
