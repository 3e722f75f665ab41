#pragma once

#include "DeviceSession.h"
#include "PellanMessage.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace pellan {

// The added devices by target id, and the drive letters D to Z they hold.
class DeviceTable {
public:
    explicit DeviceTable(std::string mountRoot);
    ~DeviceTable();

    morvik::PellanResponse add(const PortalAddress& address, const std::string& recordName,
                               const std::string& targetName, const Deadline& deadline);
    morvik::PellanResponse remove(uint32_t targetId);
    morvik::PellanResponse localList() const;
    morvik::PellanResponse letter(uint32_t targetId) const;
    morvik::PellanResponse information(uint32_t targetId) const;
    // Unmounts and logs out everything.
    void removeAll();

private:
    struct Device {
        std::string recordName;
        char letter = 0;
        std::shared_ptr<DeviceSession> session;
    };

    std::shared_ptr<DeviceSession> find(uint32_t targetId) const;
    char reserveLetter();

    const std::string m_mountRoot;
    mutable std::mutex m_lock;
    std::map<uint32_t, Device> m_devices;
    std::set<char> m_letters;
    std::set<std::string> m_adding;
    uint32_t m_nextId = 1;
};

}
