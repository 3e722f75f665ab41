#pragma once
#include <cstdint>

// The header that begins the data of every device event the service receives.
struct DeviceEventHeader {
    uint32_t size;
    uint32_t deviceType;
    uint32_t reserved;
};

constexpr uint32_t DeviceTypeInterface = 5;
constexpr uint32_t DeviceTypeHandle = 6;
