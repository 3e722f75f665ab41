#include "SptiVolumeLocks.h"

#include <chrono>
#include <string>
#include <thread>

#include "ScsiHandle.h"
#include "SptiLog.h"

SptiVolumeLocks::SptiVolumeLocks() = default;
SptiVolumeLocks::~SptiVolumeLocks() = default;

int SptiVolumeLocks::lock(ScsiHandle& disk, const char* deviceName, uint32_t diskNumber)
{
    std::vector<std::string> volumes;
    std::string error;
    int result = Done;
    if (!disk.volumes(volumes, error)) {
        SPTI_LOG_ALWAYS(deviceName, "Can't list the volumes of the disk (%s).", error.c_str());
        result = OpenFailed;
    }
    for (size_t i = 0; result == Done && i < volumes.size(); ++i) {
        SPTI_LOG(1, deviceName, "'%s' uses Disk (%d)", volumes[i].c_str(), int(diskNumber));
        result = lockOne(disk, deviceName, volumes[i]);
    }
    if (result != Done) {
        SPTI_LOG_ALWAYS(deviceName, "Error returned (%d). The drive can't be locked!", result);
        SPTI_LOG(1, deviceName, "Can't lock the drive's volumes. Free locked list...");
        unlock();
        return result;
    }
    SPTI_LOG(3, deviceName, "No more volumes.");
    return Done;
}

int SptiVolumeLocks::lockOne(ScsiHandle& disk, const char* deviceName, const std::string& volume)
{
    std::string error;
    for (int attempt = 0; attempt < LockTries; ++attempt) {
        std::unique_ptr<ScsiVolumeLock> held;
        switch (disk.lockVolume(volume, held, error)) {
        case ScsiLockResult::Locked:
            SPTI_LOG(2, deviceName, "The volume locked.");
            m_locks.push_back(std::move(held));
            return Done;
        case ScsiLockResult::Failed:
            SPTI_LOG_ALWAYS(deviceName, "'%s' ReOpen error (%s)", volume.c_str(), error.c_str());
            return OpenFailed;
        case ScsiLockResult::InUse:
            std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs));
            break;
        }
    }
    SPTI_LOG(1, deviceName,
             "*** Can't be Locked (error %s)!\r\n\tOne of the disc's volumes is in use by the local system.",
             error.c_str());
    return InUse;
}

void SptiVolumeLocks::dismount(const char* deviceName)
{
    for (const auto& held : m_locks) {
        std::string error;
        if (!held->dismount(error))
            SPTI_LOG_ALWAYS(deviceName, "DeviceIoControl( FSCTL_DISMOUNT_VOLUME ) failed, status == %s!",
                            error.c_str());
    }
}

void SptiVolumeLocks::unlock()
{
    m_locks.clear();
}
