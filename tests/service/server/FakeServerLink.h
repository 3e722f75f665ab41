#pragma once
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

    String host;
    bool allowDevices = true;
    int checks = 0;
};
