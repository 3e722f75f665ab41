#pragma once
#include <string>
#include <vector>

#include "ServerLink.h"

// A server that only names the host and answers the device check.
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

    String host;
    bool allowDevices = true;
    int checks = 0;
    std::vector<std::string> isnsCalls;
};
