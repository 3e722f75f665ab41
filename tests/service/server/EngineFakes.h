#pragma once
#include <atomic>

#include "iScsiDevice.h"
#include "iScsiServer.h"
#include "iScsiTarget.h"

// A device that answers the engine's calls and counts its sessions.
class FakeDevice : public iScsiDevice {
public:
    FakeDevice(iScsiServer* server, const char* name, bool* deleted = nullptr)
        : iScsiDevice(server, name, ItemList()), m_deleted(deleted)
    {
        m_type = "RAM:Disk";
        m_maxTransferLength = 65536;
    }
    ~FakeDevice() override
    {
        cleanup();
        if (m_deleted)
            *m_deleted = true;
    }

    bool open() override
    {
        m_available = true;
        return true;
    }
    void close() override { ++closes; }
    bool registerSession(iScsiSession*) override
    {
        ++registered;
        return registerResult;
    }
    void unregisterSession(iScsiSession*) override { ++unregistered; }
    void prepare(ScsiTaskLink&) override {}
    void dispatch(ScsiTaskLink&) override {}
    void complete(ScsiTaskLink&) override {}

    bool* m_deleted;
    std::atomic<int> closes{0};
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};
    bool registerResult = true;
};

// A device of the server's list exported through a target of the given name.
inline FakeDevice* exportFakeDevice(iScsiServer& server, const char* deviceName, const char* targetName,
                                    bool* deleted = nullptr)
{
    auto* device = new FakeDevice(&server, deviceName, deleted);
    auto* target = new iScsiTarget(&server, targetName);
    target->attachToDevice(device, false);
    target->release();
    server.addDevice(device);
    return device;
}
