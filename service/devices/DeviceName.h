#pragma once
#include "String.h"

// "E:", "e:" and "\\.\E:" name one drive: a lookup must not miss a device for the spelling.
bool sameDeviceName(const String& a, const String& b);
