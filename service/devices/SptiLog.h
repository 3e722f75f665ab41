#pragma once
#include "SharedLineRateLimit.h"

// Lines of a pass-through device: category SPTI, led by the device's name. Commands from a
// peer reach most of them, so each site is rate-limited.
#define SPTI_LOG(level, name, fmt, ...) LOG_PEER((level), LogSpti, "'%s': " fmt, (name) __VA_OPT__(,) __VA_ARGS__)
#define SPTI_LOG_ALWAYS(name, fmt, ...) LOG_PEER_ALWAYS(LogSpti, "'%s': " fmt, (name) __VA_OPT__(,) __VA_ARGS__)
