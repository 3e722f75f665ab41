#pragma once
#include <cstring>
#include <vector>

#include "ScsiTaskLink.h"
#include "iScsiTarget.h"

// Carries SCSI commands through a target the way the task does: prepare, write data into the
// request's buffers, dispatch, completion, complete.
class FakeScsiTask : public ScsiTaskLink {
public:
    struct Result {
        uint8_t status = 0;
        uint8_t sscStatus = 0;
        uint8_t senseKey = 0;
        uint8_t asc = 0;
        uint8_t ascq = 0;
        uint32_t transferred = 0;
        std::vector<uint8_t> data;
        int completions = 0;
        bool bufferFromTarget = false;
    };

    FakeScsiTask(const char* key, uint32_t sessionId) 
    {
        m_nexus.key = key;
        m_nexus.sessionId = sessionId;
    }
    ~FakeScsiTask() { m_request.reset(); }

    SscRequest& sscRequest() override { return m_request; }
    uint8_t* senseArea() override { return m_sense; }
    const NexusKey& nexus() const override { return m_nexus; }
    // The field that names `unit` with peripheral device addressing.
    uint64_t lun() const override { return uint64_t(unit) << 48; }
    void dispatchCompleted() override { ++m_completions; }

    Result run(iScsiTarget& target, std::vector<uint8_t> cdb, uint32_t direction = 0, uint32_t length = 0,
               const std::vector<uint8_t>& writeData = {})
    {
        start(cdb, direction, length);
        target.prepare(*this);
        bool fromTarget = bufferFromTarget();
        if (m_request.m_sscStatus != SSC_STATUS_PENDING) {
            m_request.m_transferLength = 0;
            dispatchCompleted();
        } else {
            placeWriteData(writeData);
            if (target.dispatch(*this))
                dispatchCompleted();
        }
        Result result = collect();
        result.bufferFromTarget = fromTarget;
        target.complete(*this);
        return result;
    }

    uint8_t unit = 0;

private:
    void start(const std::vector<uint8_t>& cdb, uint32_t direction, uint32_t length)
    {
        m_request.reset();
        setBufferFromTarget(false);
        m_completions = 0;
        std::memset(m_sense, 0, sizeof(m_sense));
        m_request.m_length = sizeof(SscRequest);
        m_request.m_filled = 1;
        m_request.m_lun = unit;
        std::memcpy(m_request.m_cdb, cdb.data(), cdb.size() < SscCdbSize ? cdb.size() : SscCdbSize);
        m_request.m_cdbLength = scsiCdbLength(cdb[0]);
        m_request.m_senseLength = SscSenseCapacity;
        m_request.m_senseBuffer = m_sense;
        m_request.m_direction = direction;
        m_request.m_transferLength = length;
    }

    void placeWriteData(const std::vector<uint8_t>& data)
    {
        size_t done = 0;
        for (uint32_t i = 0; i < m_request.m_DataBuffers.Count && done < data.size(); ++i) {
            Buffer& buffer = m_request.m_DataBuffers.Buffers[i];
            size_t n = std::min<size_t>(buffer.Size, data.size() - done);
            std::memcpy(buffer.Ptr, data.data() + done, n);
            done += n;
        }
    }

    Result collect() const
    {
        Result result;
        result.status = m_request.m_scsiStatus;
        result.sscStatus = m_request.m_sscStatus;
        result.transferred = m_request.m_transferLength;
        result.completions = m_completions;
        if (result.status == ScsiStatusCheckCondition) {
            result.senseKey = m_sense[2] & 0x0F;
            result.asc = m_sense[12];
            result.ascq = m_sense[13];
        }
        if (m_request.m_direction != SSC_DATA_IN)
            return result;
        for (uint32_t i = 0; i < m_request.m_DataBuffers.Count; ++i) {
            const Buffer& buffer = m_request.m_DataBuffers.Buffers[i];
            const uint8_t* bytes = static_cast<const uint8_t*>(buffer.Ptr);
            result.data.insert(result.data.end(), bytes, bytes + buffer.Size);
        }
        if (result.data.size() > result.transferred)
            result.data.resize(result.transferred);
        return result;
    }

    SscRequest m_request{};
    uint8_t m_sense[SscSenseCapacity] = {};
    NexusKey m_nexus;
    int m_completions = 0;
};
