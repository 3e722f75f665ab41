#pragma once
#include <cstdint>

#include "String.h"

// "%d day(s) %d:%02d:%02d".
String formatUptime(int64_t seconds);
