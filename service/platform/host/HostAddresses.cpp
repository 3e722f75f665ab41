#include "HostAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

bool readHostIpv4Addresses(std::vector<uint32_t>& addresses)
{
    addresses.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return true;
}

std::vector<uint32_t> hostIpv4Addresses()
{
    std::vector<uint32_t> addresses;
    readHostIpv4Addresses(addresses);
    return addresses;
}

namespace {

class SystemHostAddresses final : public HostAddressSource {
public:
    bool readIpv4(std::vector<uint32_t>& addresses) override { return readHostIpv4Addresses(addresses); }
};

}

HostAddressSource& systemHostAddresses()
{
    static SystemHostAddresses source;
    return source;
}
