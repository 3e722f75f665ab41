#pragma once
#include "LogMessage.h"

// Lines of a pass-through device: category SPTI, led by the device's name.
#define SPTI_LOG(level, name, fmt, ...) LOG((level), LogSpti, "'%s': " fmt, (name) __VA_OPT__(,) __VA_ARGS__)
#define SPTI_LOG_ALWAYS(name, fmt, ...) LOG_ALWAYS(LogSpti, "'%s': " fmt, (name) __VA_OPT__(,) __VA_ARGS__)
