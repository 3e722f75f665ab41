#pragma once
#include "String.h"

// Decimal, octal after a leading 0, hexadecimal after 0x; anything else reads as 0.
int parseInt(const char* text);

// The system's text for an errno value, as every "%s" of a system error shows it.
String systemErrorText(int code);
