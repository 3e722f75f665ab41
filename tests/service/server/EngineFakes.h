#pragma once
#include <atomic>

#include "DeviceLink.h"
#include "TargetLink.h"
#include "iScsiServer.h"

// A target that counts what the engine asks of it.
class FakeTarget : public TargetLink {
public:
    explicit FakeTarget(const char* name, DeviceLink* device = nullptr) : m_name(name), m_device(device) {}

    const String& name() const override { return m_name; }
    DeviceLink* device() const override { return m_device; }
    int addRef() override { return ++refs; }
    int release() override { return --refs; }
    void detachFromDevice() override
    {
        ++detached;
        if (detachCounter)
            ++*detachCounter;
    }
    bool openSession(iScsiSession*) override { ++opened; return openResult; }
    void closeSession(iScsiSession*) override { ++closed; }
    void addRefusedInitiatorName(const String&) override { ++refused; }
    void removeRefusedInitiatorName(const String&) override { ++unrefused; }

    String m_name;
    DeviceLink* m_device;
    std::atomic<int> refs{1};
    int detached = 0;
    int* detachCounter = nullptr;
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    int refused = 0;
    int unrefused = 0;
    bool openResult = true;
};

// A device of the server's list; tells when the server deletes it.
class FakeDevice : public DeviceLink {
public:
    FakeDevice(iScsiServer* server, const char* name, const char* targetName, bool* deleted = nullptr)
        : m_server(server), m_name(name), m_target(targetName, this), m_deleted(deleted)
    {
    }
    ~FakeDevice() override
    {
        if (m_deleted)
            *m_deleted = true;
    }

    iScsiServer* server() const override { return m_server; }
    const String& name() const override { return m_name; }
    TargetLink* target() const override { return hasTarget ? const_cast<FakeTarget*>(&m_target) : nullptr; }
    bool isActive() const override { return active; }
    uint32_t maxTransferLength() const override { return maxTransfer; }

    iScsiServer* m_server;
    String m_name;
    FakeTarget m_target;
    bool* m_deleted;
    bool hasTarget = true;
    bool active = true;
    uint32_t maxTransfer = 65536;
};
