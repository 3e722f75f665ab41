#pragma once
#include <cstdint>

#include "String.h"

// Management commands name objects by their address: printed as 64-bit hexadecimal, read back
// as unsigned 64-bit (decimal, octal after a leading 0, hexadecimal after 0x).
String formatObjectId(uint64_t id);
String formatObjectId(const void* object);
uint64_t objectIdOf(const void* object);
// 0 for anything that is not a whole number.
uint64_t parseObjectId(const char* text);
