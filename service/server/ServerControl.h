#pragma once
#include <cstdint>

// What the service frame asks of the running iSCSI server: the server implements it, and the
// run sequence hands the server to the service object while it exists.
class ServerControl {
public:
    virtual ~ServerControl() = default;
    virtual void stop() = 0;
    virtual uint32_t OnDeviceInterfaceChange(uint32_t eventType, void* eventData) = 0;
    virtual uint32_t OnDeviceHandleChange(uint32_t eventType, void* eventData) = 0;
};
