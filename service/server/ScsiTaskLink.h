#pragma once
#include <cstdint>

#include "NexusKey.h"
#include "SscRequest.h"

// What targets, reservations and devices reach of the task that carries a SCSI request.
class ScsiTaskLink {
public:
    virtual SscRequest& sscRequest() = 0;
    // The task's 64-byte sense area, which the request's sense pointer refers to.
    virtual uint8_t* senseArea() = 0;
    virtual const NexusKey& nexus() const = 0;
    // The device's (or the target's) report that the request has ended.
    virtual void dispatchCompleted() = 0;

    // Fixed-format sense data built by the service: CHECK CONDITION, no data transferred.
    void setCheckCondition(uint8_t senseKey, uint8_t asc, uint8_t ascq);
    // Sense data supplied by a device, at most 64 bytes: CHECK CONDITION with valid sense.
    void setSense(const void* data, int length);

    bool bufferFromTarget() const { return m_bufferFromTarget; }
    void setBufferFromTarget(bool fromTarget) { m_bufferFromTarget = fromTarget; }

protected:
    ~ScsiTaskLink() = default;

private:
    bool m_bufferFromTarget = false;
};
