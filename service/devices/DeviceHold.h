#pragma once

class ScsiTaskLink;

// What a request keeps of the device that prepared it, so that its buffers go back to whoever
// gave them even when the device has been removed meanwhile.
class DeviceHold {
public:
    virtual ~DeviceHold() = default;
    // Releases the request's data buffers.
    virtual void complete(ScsiTaskLink& task) = 0;
};
