#pragma once
#include <cstdint>

enum class IsnsAddressKind : uint32_t { Host = 0, Ipv4 = 1, Ipv6 = 2 };

// An iSNS server's address (its host text) or a portal's (an IPv4 value in host byte order).
struct IsnsAddress {
    static constexpr int HostSize = 260;

    IsnsAddressKind kind = IsnsAddressKind::Host;
    uint32_t ipv4 = 0;
    uint8_t ipv6[16] = {};
    char host[HostSize] = {};
    uint16_t port = 0;
};
