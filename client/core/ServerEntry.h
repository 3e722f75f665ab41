#pragma once

#include <cstdint>

// One service found on the LAN.
struct ServerEntry {
    uint16_t port;       // the iSCSI portal port
    uint16_t configPort; // traced only
    uint32_t address;    // IPv4, network byte order
};
static_assert(sizeof(ServerEntry) == 8);
