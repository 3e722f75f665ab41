#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ScsiName.h"
#include "ScsiSysfs.h"
#include "ScsiSystem.h"

struct SgIoConfig {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::map<uint32_t, char> pinnedLetters; // srN -> letter, from the drive map
    std::set<char> takenLetters;            // letters of virtual drives
};

// The real SCSI devices of the machine, reached with SG_IO on their Linux nodes.
class SgIoSystem : public ScsiSystem {
public:
    explicit SgIoSystem(SgIoConfig config);

    std::unique_ptr<ScsiHandle> open(const std::string& name, uint32_t shareMode, std::string& error) override;
    std::vector<std::string> enumerate() override;
    bool announceLayoutChange(const std::string& name, std::string& error) override;
    std::unique_ptr<ScsiDiskWatch> watchDisks(ScsiDiskCallback callback, std::string& error) override;

    // The names of the real devices present, letters included.
    std::vector<ScsiName> present() const;
    // A drive letter stands for the CD/DVD drive that has it; false when none has.
    bool resolveLetter(ScsiName& name) const;
    // The node that a resolved name opens, below the /dev root.
    std::string nodeOf(const ScsiName& name) const;

private:
    std::map<char, uint32_t> letters() const;

    SgIoConfig m_config;
    ScsiSysfs m_sysfs;
};
