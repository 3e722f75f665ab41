#include "ScsiHandle.h"

namespace {

bool unsupported(std::string& error, const char* what)
{
    error = std::string("this device has no ") + what;
    return false;
}

}

bool ScsiHandle::address(ScsiAddress&, std::string& error)
{
    return unsupported(error, "SCSI address");
}

bool ScsiHandle::identity(ScsiIdentity&, std::string& error)
{
    return unsupported(error, "device identity");
}

bool ScsiHandle::adapterLimits(ScsiAdapterLimits&, std::string& error)
{
    return unsupported(error, "adapter limits");
}

bool ScsiHandle::deviceNumber(uint32_t&, std::string& error)
{
    return unsupported(error, "device number");
}

bool ScsiHandle::portInquiry(ScsiPortInquiry&, std::string& error)
{
    return unsupported(error, "units: it is not a SCSI port");
}

bool ScsiHandle::volumes(std::vector<std::string>& out, std::string&)
{
    out.clear();
    return true;
}

ScsiLockResult ScsiHandle::lockVolume(const std::string& volume, std::unique_ptr<ScsiVolumeLock>&,
                                      std::string& error)
{
    error = "'" + volume + "' is not a volume of this device";
    return ScsiLockResult::Failed;
}

bool ScsiHandle::updateDiskProperties(std::string& error)
{
    return unsupported(error, "disk properties: it is not a disk");
}
