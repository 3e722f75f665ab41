#pragma once
#include <cstdint>
#include <memory>

#include "DeviceHold.h"
#include "NexusKey.h"
#include "SscRequest.h"

// What targets, reservations and devices reach of the task that carries a SCSI request.
class ScsiTaskLink {
public:
    virtual SscRequest& sscRequest() = 0;
    // The task's 64-byte sense area, which the request's sense pointer refers to.
    virtual uint8_t* senseArea() = 0;
    virtual const NexusKey& nexus() const = 0;
    // The command's LUN field as the initiator sent it.
    virtual uint64_t lun() const = 0;
    // The device's (or the target's) report that the request has ended.
    virtual void dispatchCompleted() = 0;

    // Fixed-format sense data built by the service: CHECK CONDITION, no data transferred.
    void setCheckCondition(uint8_t senseKey, uint8_t asc, uint8_t ascq);
    // Sense data supplied by a device, at most 64 bytes: CHECK CONDITION with valid sense.
    void setSense(const void* data, int length);

    bool bufferFromTarget() const { return m_bufferFromTarget; }
    void setBufferFromTarget(bool fromTarget) { m_bufferFromTarget = fromTarget; }

    // The first bytes of the request's data are on their way: the pages of the request's own
    // buffer that hold only those go back to the system.
    void dropSentData(uint32_t bytes);

    void setDeviceHold(std::shared_ptr<DeviceHold> hold) { m_hold = std::move(hold); }
    bool hasDeviceHold() const { return m_hold != nullptr; }
    // Gives the request's buffers back to the device that prepared them, if it has not yet.
    void releaseDeviceHold();

protected:
    ScsiTaskLink() = default;
    ScsiTaskLink(const ScsiTaskLink&) = delete;
    ScsiTaskLink& operator=(const ScsiTaskLink&) = delete;
    ~ScsiTaskLink() = default;

private:
    bool m_bufferFromTarget = false;
    std::shared_ptr<DeviceHold> m_hold;
};
