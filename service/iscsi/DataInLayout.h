#pragma once
#include <cstdint>
#include <sys/uio.h>

#include "SscRequest.h"

// Read data cut into Data-In PDUs: sequences of the burst length (the last one shorter),
// each cut into PDUs of at most the segment length. The gather entries of a PDU are its
// header, its data taken in place from the data buffers, and its padding.
class DataInLayout {
public:
    DataInLayout() = default;
    // A length beyond the buffers is cut to what they hold.
    DataInLayout(const SscDataBuffers& buffers, uint32_t length, uint32_t segmentLength, uint32_t burstLength);

    uint32_t length() const { return m_length; }
    uint32_t pduCount() const { return m_pdus; }
    int entryCount() const { return m_entries; }

    // Points an entry at each 48-byte slot of `headers` (one per PDU, in order) and sets the
    // slot's DataSegmentLength, Buffer Offset and, at each sequence end, the F bit.
    iovec* fill(iovec* bufs, uint8_t* headers) const;
    // The data among the first `gathered` bytes of the entries that fill() makes.
    uint32_t dataWithin(uint64_t gathered) const;

private:
    struct Pdu {
        uint32_t offset;
        uint32_t length;
        bool final;
    };
    template <typename Visit> void forEachPdu(Visit visit) const;

    SscDataBuffers m_buffers{};
    uint32_t m_length = 0;
    uint32_t m_segment = 0;
    uint32_t m_burst = 0;
    uint32_t m_pdus = 0;
    int m_entries = 0;
};
