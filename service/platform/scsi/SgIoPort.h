#pragma once
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "UniqueFd.h"
#include "ScsiHandle.h"
#include "ScsiSysfs.h"

// A SCSI host adapter: its units are listed from sysfs and reached through their generic
// nodes (/dev/sgN), opened on the first request to each.
class SgIoPort : public ScsiHandle {
public:
    SgIoPort(uint32_t host, const ScsiSysfs& sysfs, std::string devRoot);

    ScsiResult passThrough(const ScsiCommand& command) override;
    bool adapterLimits(ScsiAdapterLimits& out, std::string& error) override;
    bool portInquiry(ScsiPortInquiry& out, std::string& error) override;

private:
    using UnitKey = std::tuple<uint8_t, uint8_t, uint8_t>;
    int unitNode(const ScsiCommand& command, std::string& error);

    uint32_t m_host;
    ScsiSysfs m_sysfs;
    std::string m_devRoot;
    std::mutex m_lock;
    std::map<UnitKey, UniqueFd> m_units;
};
