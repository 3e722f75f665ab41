#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ScsiDeviceInfo.h"
#include "ScsiTypes.h"

// One held volume lock; the lock ends with the object.
class ScsiVolumeLock {
public:
    virtual ~ScsiVolumeLock() = default;
    // Makes the local system forget what it cached of the volume.
    virtual bool dismount(std::string& error) = 0;
};

enum class ScsiLockResult { Locked, InUse, Failed };

// One open SCSI device or SCSI port. passThrough may be called from several threads at once;
// the other operations belong to the opener's thread. Every operation that can fail returns
// false and puts a readable reason into error.
class ScsiHandle {
public:
    virtual ~ScsiHandle() = default;
    virtual ScsiResult passThrough(const ScsiCommand& command) = 0;
    virtual bool address(ScsiAddress& out, std::string& error);
    virtual bool identity(ScsiIdentity& out, std::string& error);
    virtual bool adapterLimits(ScsiAdapterLimits& out, std::string& error);
    virtual bool deviceNumber(uint32_t& out, std::string& error);
    // The units behind a SCSI port.
    virtual bool portInquiry(ScsiPortInquiry& out, std::string& error);
    // The local volumes that lie on this disk (none for other devices).
    virtual bool volumes(std::vector<std::string>& out, std::string& error);
    // One try to lock one of volumes(); InUse is worth another try later.
    virtual ScsiLockResult lockVolume(const std::string& volume, std::unique_ptr<ScsiVolumeLock>& out,
                                      std::string& error);
    // Makes the local system reread the disk after others used it.
    virtual bool updateDiskProperties(std::string& error);
};
