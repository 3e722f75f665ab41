#pragma once
#include <cstdint>
#include <cstring>

#include "DeviceEvent.h"

constexpr uint32_t DeviceEventArrival = 0x8000;
constexpr uint32_t DeviceEventRemoveComplete = 0x8004;

// A device interface that arrived or left, named as the pass-through layer names devices.
struct DeviceInterfaceEvent {
    static constexpr int NameCapacity = 260;

    explicit DeviceInterfaceEvent(const char* deviceName)
    {
        std::strncpy(name, deviceName, NameCapacity - 1);
    }

    DeviceEventHeader header{sizeof(DeviceInterfaceEvent), DeviceTypeInterface, 0};
    char name[NameCapacity] = {};
};

// A notification about an open device handle.
struct DeviceHandleEvent {
    DeviceEventHeader header{sizeof(DeviceHandleEvent), DeviceTypeHandle, 0};
    uint64_t handle = 0;
};
