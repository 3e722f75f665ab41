#pragma once

#include "DeviceTable.h"
#include "PellanMessage.h"

#include <optional>

namespace pellan {

// Turns one request of the library into the daemon's answer.
class RequestHandler {
public:
    explicit RequestHandler(DeviceTable& devices) : m_devices(devices) {}
    morvik::PellanResponse handle(const morvik::PellanRequest& request);
    // The answer never reached its caller, who counts the request as failed: an add is undone.
    void abandon(const morvik::PellanRequest& request, const morvik::PellanResponse& response);

private:
    morvik::PellanResponse listRemote(const morvik::PellanRequest& request, const Deadline& deadline);
    morvik::PellanResponse addRemote(const morvik::PellanRequest& request, const Deadline& deadline);

    DeviceTable& m_devices;
};

// What the daemon may spend of its caller's time, leaving time for the answer to travel; none
// once the caller's own time is up, when the caller has left or is about to.
std::optional<Deadline> workDeadline(uint64_t callerDeadlineMs);

}
