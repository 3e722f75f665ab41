#pragma once
#include "String.h"

// Every spelling of one drive is one name: "E:", "e:" and "\\.\E:"; "PhysicalDrive1",
// "\\.\PhysicalDrive1" and "/dev/sdb". Lookups and everything that decides access by a
// device's name compare with this, so no check holds for one spelling and not another.
bool sameDeviceName(const String& a, const String& b);
