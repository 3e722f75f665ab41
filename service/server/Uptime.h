#pragma once
#include <cstdint>

#include "String.h"

// Nanoseconds of the monotonic clock: what StartTime holds.
int64_t performanceCounter();
// Whole seconds since the run began (StartTime).
int64_t secondsSinceStart();
// "%d day(s) %d:%02d:%02d".
String formatUptime(int64_t seconds);
