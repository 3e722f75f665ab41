#pragma once

class ServerLink;
class iScsiDevice;

// Keeps a device alive while a request works with it without the server lock: a remove in
// the meantime only unlinks it, and the last use deletes it.
class DeviceUse {
public:
    // The caller holds the server lock, under which it found the device.
    DeviceUse(ServerLink& server, iScsiDevice& device);
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    iScsiDevice& device() const { return m_device; }

private:
    ServerLink& m_server;
    iScsiDevice& m_device;
};
