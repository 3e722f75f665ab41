#pragma once

#include <cstdint>
#include <vector>

// Every local IPv4 address in network byte order, in the system's order, loopback and 0.0.0.0
// included; empty when the table cannot be read.
std::vector<uint32_t> GetLocalIPv4Addresses();
