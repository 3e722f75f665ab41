#pragma once
#include <cstdint>
#include <vector>

// IPv4 addresses (network byte order) of the interfaces that are up, in interface
// order, loopback excluded. False when the interfaces cannot be listed.
bool readHostIpv4Addresses(std::vector<uint32_t>& addresses);
// The same list, empty when the interfaces cannot be listed.
std::vector<uint32_t> hostIpv4Addresses();

// Where the server learns the machine's addresses; tests put a scripted list behind it.
class HostAddressSource {
public:
    virtual ~HostAddressSource() = default;
    // As readHostIpv4Addresses.
    virtual bool readIpv4(std::vector<uint32_t>& addresses) = 0;
};

// The interfaces of this machine.
HostAddressSource& systemHostAddresses();
