#include "HostScsiSystem.h"

#include "DiscoveryOrder.h"
#include "ScsiName.h"
#include "VirtualHandle.h"
#include "VirtualPort.h"

namespace {

SgIoConfig withMap(SgIoConfig config, const DriveMap& map)
{
    for (const DrivePin& pin : map.pins()) {
        const ScsiName node = parseScsiName(pin.node);
        if (node.kind == ScsiNameKind::Cdrom)
            config.pinnedLetters[node.index] = pin.letter;
    }
    for (const DriveEntry& drive : map.drives()) {
        const ScsiName name = parseScsiName(drive.name);
        if (name.kind == ScsiNameKind::Letter)
            config.takenLetters.insert(name.letter);
    }
    return config;
}

}

HostScsiSystem::HostScsiSystem(const DriveMap& map, std::unique_ptr<VirtualDriveSet> drives, SgIoConfig config)
    : m_drives(std::move(drives))
    , m_real(withMap(std::move(config), map))
{
}

std::unique_ptr<ScsiHandle> HostScsiSystem::open(const std::string& name, uint32_t shareMode, std::string& error)
{
    const ScsiName parsed = parseScsiName(name);
    if (parsed.kind == ScsiNameKind::Port && parsed.index == m_drives->port() && !m_drives->drives().empty())
        return std::make_unique<VirtualPort>(*m_drives);
    if (VirtualDrive* drive = m_drives->find(name))
        return std::make_unique<VirtualHandle>(*drive);
    return m_real.open(name, shareMode, error);
}

std::vector<std::string> HostScsiSystem::enumerate()
{
    std::vector<ScsiName> names = m_real.present();
    for (const auto& drive : m_drives->drives())
        if (drive->claimed())
            names.push_back(parseScsiName(drive->name()));
    return discoveryList(names);
}

bool HostScsiSystem::announceLayoutChange(const std::string& name, std::string& error)
{
    // Nothing on this machine reads a virtual disk.
    if (m_drives->find(name))
        return true;
    return m_real.announceLayoutChange(name, error);
}

std::unique_ptr<ScsiDiskWatch> HostScsiSystem::watchDisks(ScsiDiskCallback callback, std::string& error)
{
    return m_real.watchDisks(std::move(callback), error);
}

std::unique_ptr<ScsiSystem> makeScsiSystem(const std::string& programFolder, const std::string& imageFolders,
                                           std::string& error, std::vector<std::string>& leftOut)
{
    DriveMap map;
    if (!map.load(programFolder)) {
        error = map.error();
        return nullptr;
    }
    auto drives = std::make_unique<VirtualDriveSet>();
    drives->open(map, imageFolders);
    leftOut = drives->leftOut();
    return std::make_unique<HostScsiSystem>(map, std::move(drives), SgIoConfig());
}
