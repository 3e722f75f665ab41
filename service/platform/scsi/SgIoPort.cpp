#include "SgIoPort.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "SgIoHeader.h"
#include "SystemText.h"

SgIoPort::SgIoPort(uint32_t host, const ScsiSysfs& sysfs, std::string devRoot)
    : m_host(host)
    , m_sysfs(sysfs)
    , m_devRoot(std::move(devRoot))
{
}

ScsiResult SgIoPort::passThrough(const ScsiCommand& command)
{
    ScsiResult result;
    const int fd = unitNode(command, result.error);
    if (fd < 0)
        return result;
    return sendSgIo(fd, command);
}

int SgIoPort::unitNode(const ScsiCommand& command, std::string& error)
{
    const UnitKey key(command.bus, command.target, command.lun);
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_units.find(key);
    if (found != m_units.end())
        return found->second.get();
    for (const SysfsUnit& unit : m_sysfs.hostUnits(m_host)) {
        if (UnitKey(unit.address.bus, unit.address.target, unit.address.lun) != key)
            continue;
        if (unit.genericNode.empty()) {
            error = "the unit has no SCSI generic node (is the sg module loaded?)";
            return -1;
        }
        UniqueFd fd(open((m_devRoot + "/" + unit.genericNode).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isOk()) {
            error = "/dev/" + unit.genericNode + ": " + systemText(errno);
            return -1;
        }
        return m_units.emplace(key, std::move(fd)).first->second.get();
    }
    error = "no unit " + std::to_string(command.bus) + "." + std::to_string(command.target) + "."
            + std::to_string(command.lun) + " on SCSI port " + std::to_string(m_host);
    return -1;
}

bool SgIoPort::adapterLimits(ScsiAdapterLimits& out, std::string& error)
{
    ScsiAdapterLimits limits;
    if (!m_sysfs.hostLimits(m_host, limits)) {
        error = "sysfs gives no limits for SCSI host " + std::to_string(m_host);
        return false;
    }
    // The byte limit is the request queue's; only a unit's generic node tells it.
    for (const SysfsUnit& unit : m_sysfs.hostUnits(m_host)) {
        if (unit.genericNode.empty())
            continue;
        UniqueFd fd(open((m_devRoot + "/" + unit.genericNode).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        int bytes = 0;
        if (fd.isOk() && ioctl(fd.get(), BLKSECTGET, &bytes) == 0 && bytes > 0)
            limits.maxTransferLength = limits.maxTransferLength == 0
                ? uint32_t(bytes) : std::min(limits.maxTransferLength, uint32_t(bytes));
    }
    limits.busType = m_sysfs.busType(m_host);
    out = limits;
    return true;
}

bool SgIoPort::portInquiry(ScsiPortInquiry& out, std::string&)
{
    ScsiPortInquiry inquiry;
    for (const SysfsUnit& unit : m_sysfs.hostUnits(m_host)) {
        inquiry.add(unit.address.bus, {unit.address.target, unit.address.lun, unit.claimed, unit.inquiry});
    }
    out = std::move(inquiry);
    return true;
}
