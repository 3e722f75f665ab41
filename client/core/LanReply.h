#pragma once

#include "ServerEntry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Takes one datagram that the scan received into its list: a service's reply adds that service,
// once per address and portal port, unless it came from one of the machine's own addresses.
// False when the datagram is no reply, which ends the scan.
bool TakeReply(const unsigned char* datagram, size_t length, uint32_t source,
               const std::vector<uint32_t>& localAddresses, std::vector<ServerEntry>& servers);
