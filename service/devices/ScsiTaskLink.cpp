#include "ScsiTaskLink.h"

#include <cstring>

#include "Heap.h"
#include "LogMessage.h"

void ScsiTaskLink::dropSentData(uint32_t bytes)
{
    SscRequest& request = sscRequest();
    if (!request.ownsDefaultBuffer())
        return;
    const Buffer& buffer = *request.m_DataBuffers.Buffers;
    heapDropPages(buffer.Ptr, bytes < buffer.Size ? bytes : buffer.Size);
}

void ScsiTaskLink::releaseDeviceHold()
{
    if (std::shared_ptr<DeviceHold> hold = std::move(m_hold))
        hold->complete(*this);
}

void ScsiTaskLink::setCheckCondition(uint8_t senseKey, uint8_t asc, uint8_t ascq)
{
    uint8_t* sense = senseArea();
    std::memset(sense, 0, SscSenseCapacity);
    sense[0] = 0x70;
    sense[2] = senseKey & 0x0F;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    SscRequest& request = sscRequest();
    request.m_sscStatus = SSC_STATUS_SENSE_VALID | SSC_STATUS_ERROR;
    request.m_scsiStatus = ScsiStatusCheckCondition;
    request.m_senseLength = 18;
    request.m_senseBuffer = sense;
    request.m_transferLength = 0;
}

void ScsiTaskLink::setSense(const void* data, int length)
{
    int copied = length < 0 ? 0 : (length > SscSenseCapacity ? SscSenseCapacity : length);
    uint8_t* sense = senseArea();
    if (copied)
        std::memcpy(sense, data, copied);
    SscRequest& request = sscRequest();
    request.m_sscStatus |= SSC_STATUS_SENSE_VALID;
    request.m_senseBuffer = sense;
    request.m_senseLength = static_cast<uint8_t>(copied);
    request.m_scsiStatus = ScsiStatusCheckCondition;
}
