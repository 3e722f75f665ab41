#pragma once
#include <cstdint>

#include "String.h"

// Whole seconds since the run began (StartTime).
int64_t secondsSinceStart();
// "%d day(s) %d:%02d:%02d".
String formatUptime(int64_t seconds);
