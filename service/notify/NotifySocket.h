#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "UniqueFd.h"

// Socket steps of the mail channel. Each gives up after its time-out, or at once when the
// stop descriptor turns readable; failures leave errno set.

// A non-blocking TCP socket connected to the IPv4 address (network order) and port.
UniqueFd connectWithin(uint32_t address, uint16_t port, int stopFd, int timeoutMs);
bool sendWithin(int socket, const std::string& data, int stopFd, int timeoutMs);
// Bytes received (at least one), 0 at the peer's end, -1 on failure or time-out.
long receiveWithin(int socket, char* buffer, size_t size, int stopFd, int timeoutMs);
