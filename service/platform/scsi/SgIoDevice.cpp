#include "SgIoDevice.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "InquiryData.h"
#include "SgIoHeader.h"
#include "SgIoVolumeLock.h"
#include "SystemText.h"

SgIoDevice::SgIoDevice(UniqueFd fd, const ScsiName& name, const ScsiSysfs& sysfs, std::string devRoot)
    : m_fd(std::move(fd))
    , m_name(name)
    , m_sysfs(sysfs)
    , m_entry(ScsiSysfs::entryOf(name))
    , m_devRoot(std::move(devRoot))
{
}

ScsiResult SgIoDevice::passThrough(const ScsiCommand& command)
{
    return sendSgIo(m_fd.get(), command);
}

bool SgIoDevice::address(ScsiAddress& out, std::string& error)
{
    if (m_sysfs.address(m_entry, out))
        return true;
    error = "sysfs gives no SCSI address for " + m_entry;
    return false;
}

bool SgIoDevice::identity(ScsiIdentity& out, std::string& error)
{
    std::vector<uint8_t> data;
    if (!m_sysfs.inquiry(m_entry, data)) {
        error = "sysfs has no inquiry data for " + m_entry;
        return false;
    }
    ScsiIdentity identity;
    if (!parseInquiry(data.data(), data.size(), identity)) {
        error = "the inquiry data of " + m_entry + " are too short";
        return false;
    }
    identity.serial = m_sysfs.serial(m_entry);
    ScsiAddress address;
    if (m_sysfs.address(m_entry, address))
        identity.busType = m_sysfs.busType(address.port);
    out = identity;
    return true;
}

bool SgIoDevice::adapterLimits(ScsiAdapterLimits& out, std::string& error)
{
    ScsiAddress address;
    if (!m_sysfs.address(m_entry, address)) {
        error = "sysfs gives no SCSI host for " + m_entry;
        return false;
    }
    ScsiAdapterLimits limits;
    const bool block = m_name.kind == ScsiNameKind::Cdrom || isDisk();
    if (block ? !m_sysfs.blockLimits(m_entry, limits) : !m_sysfs.hostLimits(address.port, limits)) {
        error = "sysfs gives no transfer limits for " + m_entry;
        return false;
    }
    limits.busType = m_sysfs.busType(address.port);
    out = limits;
    return true;
}

bool SgIoDevice::deviceNumber(uint32_t& out, std::string&)
{
    out = m_name.index;
    return true;
}

bool SgIoDevice::volumes(std::vector<std::string>& out, std::string&)
{
    // One exclusive open of the whole disk keeps every partition of it from being mounted.
    out.clear();
    if (isDisk())
        out.push_back("/dev/" + diskNodeName(m_name.index));
    return true;
}

ScsiLockResult SgIoDevice::lockVolume(const std::string& volume, std::unique_ptr<ScsiVolumeLock>& out,
                                      std::string& error)
{
    const std::string node = diskNodeName(m_name.index);
    if (!isDisk() || volume != "/dev/" + node)
        return ScsiHandle::lockVolume(volume, out, error);
    UniqueFd fd(open((m_devRoot + "/" + node).c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOk()) {
        const int code = errno;
        error = code == EBUSY ? "a partition of the disk is mounted or in use" : systemText(code);
        return code == EBUSY ? ScsiLockResult::InUse : ScsiLockResult::Failed;
    }
    out = std::make_unique<SgIoVolumeLock>(std::move(fd));
    return ScsiLockResult::Locked;
}

bool SgIoDevice::updateDiskProperties(std::string& error)
{
    if (!isDisk())
        return ScsiHandle::updateDiskProperties(error);
    if (ioctl(m_fd.get(), BLKFLSBUF, 0) < 0 || ioctl(m_fd.get(), BLKRRPART, 0) < 0) {
        error = systemText(errno);
        return false;
    }
    return true;
}
