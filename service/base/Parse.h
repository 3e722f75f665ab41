#pragma once
#include <cstdint>

#include "String.h"

// Decimal, octal after a leading 0, hexadecimal after 0x; anything else reads as 0. A number
// beyond 64 bits gives the nearest limit, so a range check refuses it.
int64_t parseInt64(const char* text);
// parseInt64 wrapped to 32 bits.
int parseInt(const char* text);

// The system's text for an errno value, as every "%s" of a system error shows it.
String systemErrorText(int code);
