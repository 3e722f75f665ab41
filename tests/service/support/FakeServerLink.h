#pragma once
#include <string>
#include <vector>

#include "ServerLink.h"
#include "iScsiDevice.h"

// A server that names the host, answers the device check and holds a device list.
class FakeServerLink : public ServerLink {
public:
    explicit FakeServerLink(const char* host = "pc1") : host(host) {}

    String hostName() const override { return host; }
    bool checkDevice(iScsiDevice*) override
    {
        ++checks;
        return allowDevices;
    }
    void registerIsns(const String& targetName, const String&) override { isnsCalls.push_back("+" + std::string(targetName.data())); }
    void deregisterIsns(const String& targetName) override { isnsCalls.push_back("-" + std::string(targetName.data())); }
    CritSection& lock() override { return serverLock; }
    const ItemList& devices() const override { return deviceList; }
    void addDevice(iScsiDevice*) override {}
    void removeDevice(iScsiDevice*) override {}
    void deleteDevice(iScsiDevice* device) override { delete device; }

    String host;
    bool allowDevices = true;
    int checks = 0;
    std::vector<std::string> isnsCalls;
    CritSection serverLock;
    ItemList deviceList;
};
