#pragma once

#include "ServerEntry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t LAN_SCAN_PORT = 9262;

struct LanScanSettings {
    uint32_t destination = 0xFFFFFFFF; // network byte order: 255.255.255.255
    uint16_t port = LAN_SCAN_PORT;
    int waitMs = 1000;
    // A peer that keeps answering cannot hold one address longer than this, nor grow the list
    // past its cap.
    int addressLimitMs = 5000;
    size_t maxServers = 256;
};

// From each local address in turn, one request; the replies become the services found, each
// address and port once, none from the machine's own addresses.
std::vector<ServerEntry> ScanLAN(const std::vector<uint32_t>& localAddresses,
                                 const LanScanSettings& settings = LanScanSettings());
