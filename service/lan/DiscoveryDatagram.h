#pragma once
#include <cstddef>
#include <cstdint>

// The LAN discovery exchange: a 12-byte request "HvBC" "Reqv" answered by a 12-byte reply
// "HvBC" "Resp" with the portal port and the port after it, little-endian.
constexpr size_t DiscoveryDatagramSize = 12;

// At least 12 bytes whose first 8 are the request's tags; the rest is not looked at.
bool isDiscoveryRequest(const uint8_t* data, size_t length);

// Fills the reply's 12 bytes for this portal port (its low 16 bits).
void buildDiscoveryReply(uint8_t* reply, int port);
