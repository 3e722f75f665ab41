#include "ScsiSysfs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "UniqueFd.h"
#include "InquiryData.h"
#include "SystemText.h"

namespace {

const std::string UnitsDir = "bus/scsi/devices";

std::string hostEntry(uint32_t host)
{
    return "class/scsi_host/host" + std::to_string(host);
}

bool parseByte(const std::string& text, uint8_t& out)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = strtoul(text.c_str(), nullptr, 10);
    if (value > 255)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

uint32_t toLength(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

}

bool parseUnitName(const std::string& text, ScsiAddress& out)
{
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 4)
        return false;
    ScsiAddress address;
    if (!parseByte(parts[0], address.port) || !parseByte(parts[1], address.bus)
        || !parseByte(parts[2], address.target) || !parseByte(parts[3], address.lun))
        return false;
    out = address;
    return true;
}

ScsiSysfs::ScsiSysfs(std::string root)
    : m_root(std::move(root))
{
}

std::string ScsiSysfs::entryOf(const ScsiName& name)
{
    const std::string n = std::to_string(name.index);
    switch (name.kind) {
    case ScsiNameKind::Cdrom: return "block/sr" + n;
    case ScsiNameKind::Disk: return "block/" + diskNodeName(name.index);
    case ScsiNameKind::Tape: return "class/scsi_tape/st" + n;
    case ScsiNameKind::Changer: return "class/scsi_changer/sch" + n;
    case ScsiNameKind::Port: return hostEntry(name.index);
    case ScsiNameKind::Letter:
    case ScsiNameKind::Invalid: break;
    }
    return {};
}

std::vector<uint32_t> ScsiSysfs::present(ScsiNameKind kind) const
{
    const char* dir = nullptr;
    const char* prefix = nullptr;
    switch (kind) {
    case ScsiNameKind::Cdrom: dir = "block"; prefix = "sr"; break;
    case ScsiNameKind::Disk: dir = "block"; prefix = "sd"; break;
    case ScsiNameKind::Tape: dir = "class/scsi_tape"; prefix = "st"; break;
    case ScsiNameKind::Changer: dir = "class/scsi_changer"; prefix = "sch"; break;
    default: return {};
    }
    std::vector<uint32_t> indices;
    for (const std::string& node : list(dir)) {
        const ScsiName name = parseScsiName("/dev/" + node);
        if (name.kind == kind && node.rfind(prefix, 0) == 0)
            indices.push_back(name.index);
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

bool ScsiSysfs::address(const std::string& entry, ScsiAddress& out) const
{
    char resolved[PATH_MAX];
    if (realpath(path(entry + "/device").c_str(), resolved) == nullptr)
        return false;
    const std::string target = resolved;
    return parseUnitName(target.substr(target.rfind('/') + 1), out);
}

bool ScsiSysfs::inquiry(const std::string& entry, std::vector<uint8_t>& out) const
{
    return readBytes(entry + "/device/inquiry", out);
}

std::string ScsiSysfs::serial(const std::string& entry) const
{
    std::vector<uint8_t> page;
    if (!readBytes(entry + "/device/vpd_pg80", page))
        return {};
    return parseSerialPage(page.data(), page.size());
}

uint32_t ScsiSysfs::busType(uint32_t host) const
{
    std::string driver;
    if (!readText(hostEntry(host) + "/proc_name", driver))
        return ScsiBusUnknown;
    if (driver == "usb-storage" || driver == "uas")
        return ScsiBusUsb;
    if (driver == "iscsi_tcp")
        return ScsiBusIscsi;
    if (driver == "ahci")
        return ScsiBusSata;
    if (driver.rfind("ata_", 0) == 0 || driver.rfind("pata_", 0) == 0)
        return ScsiBusAta;
    if (driver.find("sas") != std::string::npos)
        return ScsiBusSas;
    return ScsiBusScsi;
}

bool ScsiSysfs::blockLimits(const std::string& entry, ScsiAdapterLimits& out) const
{
    uint64_t kilobytes = 0;
    if (!readNumber(entry + "/queue/max_hw_sectors_kb", kilobytes))
        return false;
    uint64_t segments = 0;
    uint64_t alignment = 0;
    uint64_t depth = 0;
    readNumber(entry + "/queue/max_segments", segments);
    readNumber(entry + "/queue/dma_alignment", alignment);
    readNumber(entry + "/device/queue_depth", depth);
    out.maxTransferLength = toLength(kilobytes * 1024);
    out.maxPhysicalPages = toLength(segments);
    out.alignmentMask = toLength(alignment);
    out.commandQueueing = depth > 1;
    return true;
}

bool ScsiSysfs::hostLimits(uint32_t host, ScsiAdapterLimits& out) const
{
    uint64_t entries = 0;
    if (!readNumber(hostEntry(host) + "/sg_tablesize", entries))
        return false;
    uint64_t queue = 0;
    readNumber(hostEntry(host) + "/can_queue", queue);
    out.maxPhysicalPages = toLength(entries);
    out.commandQueueing = queue > 1;
    return true;
}

bool ScsiSysfs::hostExists(uint32_t host) const
{
    struct stat info;
    return stat(path(hostEntry(host)).c_str(), &info) == 0;
}

std::vector<SysfsUnit> ScsiSysfs::hostUnits(uint32_t host) const
{
    std::vector<SysfsUnit> units;
    for (const std::string& name : list(UnitsDir)) {
        SysfsUnit unit;
        if (!parseUnitName(name, unit.address) || unit.address.port != host)
            continue;
        const std::string dir = UnitsDir + "/" + name;
        struct stat info;
        unit.claimed = lstat(path(dir + "/driver").c_str(), &info) == 0;
        readBytes(dir + "/inquiry", unit.inquiry);
        const std::vector<std::string> generic = list(dir + "/scsi_generic");
        if (!generic.empty())
            unit.genericNode = generic.front();
        units.push_back(std::move(unit));
    }
    auto key = [](const SysfsUnit& u) { return std::tuple(u.address.bus, u.address.target, u.address.lun); };
    std::sort(units.begin(), units.end(), [&](const SysfsUnit& a, const SysfsUnit& b) { return key(a) < key(b); });
    return units;
}

bool ScsiSysfs::triggerChange(const std::string& entry, std::string& error) const
{
    UniqueFd fd(open(path(entry + "/uevent").c_str(), O_WRONLY | O_CLOEXEC));
    static const char action[] = "change";
    if (!fd.isOk() || write(fd.get(), action, sizeof action - 1) < 0) {
        error = systemText(errno);
        return false;
    }
    return true;
}

std::string ScsiSysfs::path(const std::string& relative) const
{
    return m_root + "/" + relative;
}

bool ScsiSysfs::readText(const std::string& relative, std::string& out) const
{
    std::ifstream file(path(relative));
    if (!file || !std::getline(file, out))
        return false;
    while (!out.empty() && isspace(static_cast<unsigned char>(out.back())))
        out.pop_back();
    return true;
}

bool ScsiSysfs::readNumber(const std::string& relative, uint64_t& out) const
{
    std::string text;
    if (!readText(relative, text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    out = value;
    return true;
}

bool ScsiSysfs::readBytes(const std::string& relative, std::vector<uint8_t>& out) const
{
    std::ifstream file(path(relative), std::ios::binary);
    if (!file)
        return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::vector<std::string> ScsiSysfs::list(const std::string& relative) const
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path(relative).c_str()), closedir);
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir.get()))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    std::sort(names.begin(), names.end());
    return names;
}
