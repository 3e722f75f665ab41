#pragma once
#include <cstdint>

// The soft limit of open descriptors, raised to the hard limit; the limit in force after it.
uint64_t raiseDescriptorLimit();
uint64_t descriptorLimit();
