#pragma once

#include "DeviceTable.h"
#include "PellanMessage.h"

namespace pellan {

// Turns one request of the library into the daemon's answer.
class RequestHandler {
public:
    explicit RequestHandler(DeviceTable& devices) : m_devices(devices) {}
    morvik::PellanResponse handle(const morvik::PellanRequest& request);

private:
    morvik::PellanResponse listRemote(const morvik::PellanRequest& request);
    morvik::PellanResponse addRemote(const morvik::PellanRequest& request);

    DeviceTable& m_devices;
};

// What the daemon may spend of the caller's time-out, leaving time for the answer to travel.
morvik::Deadline workDeadline(uint32_t callerTimeoutMs);

}
