#pragma once
#include "String.h"

constexpr int SymIdLimit = 259;
constexpr int TargetNameLimit = 511;

// Symbolic id of a device: the type text's letters, digits, "-", "." and ":", a "." when
// the type text is not empty, then the letters and digits of the device's name.
String makeSymId(const String& typeText, const String& deviceName);

// Expands "$(host)" and "$(symid)" (markers without regard to case) and lower-cases the result.
String expandTargetName(const String& nameTemplate, const String& host, const String& symId);

// RFC 3722: only "-", ".", ":", digits and lower-case letters.
bool isValidTargetName(const String& name);
