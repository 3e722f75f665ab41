#include "SgIoSystem.h"

#include <cerrno>
#include <fcntl.h>

#include "DiscoveryOrder.h"
#include "DriveLetters.h"
#include "UniqueFd.h"
#include "SgIoDevice.h"
#include "SgIoPort.h"
#include "SystemText.h"
#include "UdevDiskMonitor.h"

SgIoSystem::SgIoSystem(SgIoConfig config)
    : m_config(std::move(config))
    , m_sysfs(m_config.sysfsRoot)
{
}

std::map<char, uint32_t> SgIoSystem::letters() const
{
    const std::vector<uint32_t> cdroms = m_sysfs.present(ScsiNameKind::Cdrom);
    return assignDriveLetters({cdroms.begin(), cdroms.end()}, m_config.pinnedLetters, m_config.takenLetters);
}

bool SgIoSystem::resolveLetter(ScsiName& name) const
{
    if (name.kind != ScsiNameKind::Letter)
        return true;
    const std::map<char, uint32_t> assigned = letters();
    const auto found = assigned.find(name.letter);
    if (found == assigned.end())
        return false;
    name = {ScsiNameKind::Cdrom, 0, found->second};
    return true;
}

std::string SgIoSystem::nodeOf(const ScsiName& name) const
{
    const std::string n = std::to_string(name.index);
    switch (name.kind) {
    case ScsiNameKind::Cdrom: return m_config.devRoot + "/sr" + n;
    case ScsiNameKind::Disk: return m_config.devRoot + "/" + diskNodeName(name.index);
    // The rewinding node would rewind the tape at every close of a probe.
    case ScsiNameKind::Tape: return m_config.devRoot + "/nst" + n;
    case ScsiNameKind::Changer: return m_config.devRoot + "/sch" + n;
    default: return {};
    }
}

std::unique_ptr<ScsiHandle> SgIoSystem::open(const std::string& text, uint32_t shareMode, std::string& error)
{
    ScsiName name = parseScsiName(text);
    if (name.kind == ScsiNameKind::Invalid) {
        error = badScsiNameText(text);
        return nullptr;
    }
    if (!resolveLetter(name)) {
        error = std::string("no CD/DVD drive has the letter ") + name.letter + ":";
        return nullptr;
    }
    if (name.kind == ScsiNameKind::Port) {
        if (!m_sysfs.hostExists(name.index)) {
            error = systemText(ENODEV);
            return nullptr;
        }
        return std::make_unique<SgIoPort>(name.index, m_sysfs, m_config.devRoot);
    }
    // Without O_NONBLOCK a CD drive refuses a read-write open, and without a medium any open.
    const int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | (shareMode == 0 ? O_EXCL : 0);
    UniqueFd fd(::open(nodeOf(name).c_str(), flags));
    if (!fd.isOk()) {
        error = systemText(errno);
        return nullptr;
    }
    return std::make_unique<SgIoDevice>(std::move(fd), name, m_sysfs, m_config.devRoot);
}

std::vector<ScsiName> SgIoSystem::present() const
{
    std::vector<ScsiName> names;
    for (const auto& [letter, cdrom] : letters())
        names.push_back({ScsiNameKind::Letter, letter, 0});
    for (ScsiNameKind kind : {ScsiNameKind::Cdrom, ScsiNameKind::Disk, ScsiNameKind::Tape, ScsiNameKind::Changer})
        for (uint32_t index : m_sysfs.present(kind))
            names.push_back({kind, 0, index});
    return names;
}

std::vector<std::string> SgIoSystem::enumerate()
{
    return discoveryList(present());
}

bool SgIoSystem::announceLayoutChange(const std::string& text, std::string& error)
{
    const ScsiName name = parseScsiName(text);
    if (name.kind != ScsiNameKind::Disk) {
        error = "'" + text + "' is not a disk";
        return false;
    }
    return m_sysfs.triggerChange(ScsiSysfs::entryOf(name), error);
}

std::unique_ptr<ScsiDiskWatch> SgIoSystem::watchDisks(ScsiDiskCallback callback, std::string& error)
{
    auto monitor = std::make_unique<UdevDiskMonitor>(std::move(callback));
    if (!monitor->start(error))
        return nullptr;
    return monitor;
}
