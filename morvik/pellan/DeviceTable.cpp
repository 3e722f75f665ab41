#include "DeviceTable.h"

#include "PellanLog.h"

namespace pellan {

namespace {

constexpr char FirstLetter = 'D';
constexpr char LastLetter = 'Z';

morvik::PellanResponse refused(uint32_t status)
{
    morvik::PellanResponse response;
    response.result = status == MORVIK_STATUS_TIMEOUT ? MORVIK_ERROR_TIMEOUT : MORVIK_ERROR_FAILED;
    response.status = status;
    return response;
}

}

DeviceTable::DeviceTable(std::string mountRoot) : m_mountRoot(std::move(mountRoot)) {}

DeviceTable::~DeviceTable()
{
    removeAll();
}

char DeviceTable::reserveLetter()
{
    for (char letter = FirstLetter; letter <= LastLetter; ++letter) {
        if (m_letters.insert(letter).second)
            return letter;
    }
    return 0;
}

morvik::PellanResponse DeviceTable::add(const PortalAddress& address, const std::string& recordName,
                                        const std::string& targetName, const Deadline& deadline)
{
    char letter = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [id, device] : m_devices) {
            if (device.recordName == recordName)
                return refused(MORVIK_STATUS_ALREADY_PRESENT);
        }
        if (m_adding.count(recordName))
            return refused(MORVIK_STATUS_ALREADY_PRESENT);
        letter = reserveLetter();
        if (!letter) {
            logLine("add %s: the letters D to Z are all in use", targetName.c_str());
            return refused(MORVIK_STATUS_LETTERS_USED_UP);
        }
        m_adding.insert(recordName);
    }
    auto session = std::make_shared<DeviceSession>(address, targetName, letter, m_mountRoot + "/" + letter);
    uint32_t status = 0;
    bool started = session->start(deadline, status);
    std::lock_guard<std::mutex> lock(m_lock);
    m_adding.erase(recordName);
    if (!started) {
        m_letters.erase(letter);
        return refused(status);
    }
    uint32_t id = m_nextId++;
    m_devices[id] = Device{recordName, letter, session};
    logLine("added %s as target id %u (drive %c:)", targetName.c_str(), id, letter);
    morvik::PellanResponse response;
    response.number = id;
    return response;
}

morvik::PellanResponse DeviceTable::remove(uint32_t targetId)
{
    Device device;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_devices.find(targetId);
        if (it == m_devices.end())
            return refused(MORVIK_STATUS_UNKNOWN_DEVICE);
        device = it->second;
        m_devices.erase(it);
    }
    device.session->stop();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_letters.erase(device.letter);
    }
    logLine("removed target id %u", targetId);
    return {};
}

void DeviceTable::removeAll()
{
    std::map<uint32_t, Device> devices;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        devices.swap(m_devices);
    }
    for (auto& [id, device] : devices)
        device.session->stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_letters.clear();
}

morvik::PellanResponse DeviceTable::localList() const
{
    morvik::PellanResponse response;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [id, device] : m_devices) {
        if (response.records.size() == MORVIK_MAX_DEVICE_ENTRIES)
            break;
        response.records.push_back({static_cast<uint32_t>(response.records.size()), id, device.recordName});
    }
    return response;
}

std::shared_ptr<DeviceSession> DeviceTable::find(uint32_t targetId) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_devices.find(targetId);
    return it == m_devices.end() ? nullptr : it->second.session;
}

morvik::PellanResponse DeviceTable::letter(uint32_t targetId) const
{
    auto session = find(targetId);
    if (!session)
        return refused(MORVIK_STATUS_UNKNOWN_DEVICE);
    morvik::PellanResponse response;
    response.number = static_cast<uint8_t>(session->letter());
    return response;
}

morvik::PellanResponse DeviceTable::information(uint32_t targetId) const
{
    auto session = find(targetId);
    if (!session)
        return refused(MORVIK_STATUS_UNKNOWN_DEVICE);
    morvik::PellanResponse response;
    response.number = MORVIK_REMOTE_DEVICE_TYPE;
    response.texts = {session->targetName(), session->portal(), session->volumeLabel()};
    return response;
}

}
