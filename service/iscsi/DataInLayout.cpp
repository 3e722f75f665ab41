#include "DataInLayout.h"

#include "DataBufferScatter.h"
#include "LogMessage.h"
#include "SharedLineRateLimit.h"
#include "Pdu.h"

namespace {

uint32_t buffersSize(const SscDataBuffers& buffers)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < buffers.Count; ++i)
        total += buffers.Buffers[i].Size;
    return total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
}

}

DataInLayout::DataInLayout(const SscDataBuffers& buffers, uint32_t length, uint32_t segmentLength,
                           uint32_t burstLength)
    : m_buffers(buffers), m_segment(segmentLength), m_burst(burstLength)
{
    uint32_t held = buffersSize(buffers);
    m_length = length < held ? length : held;
    if (!m_segment || !m_burst) {
        m_length = 0;
        return;
    }
    for (uint32_t i = 0; i < buffers.Count; ++i)
        LOG_PEER(3, LogTask, "Buffers[%d].Size %d.", int(i), int(buffers.Buffers[i].Size));
    int padding = 0;
    forEachPdu([&](const Pdu& pdu) {
        ++m_pdus;
        m_entries += 1 + scatterBuffers(m_buffers, pdu.offset, pdu.length, nullptr).entries;
        LOG_PEER(3, LogTask, "WSABUF.len %d.", int(pdu.length));
        if (padLength(pdu.length)) {
            ++m_entries;
            ++padding;
        }
    });
    LOG_PEER(3, LogTask, "DataTransferLength %d, PDUs %d, padding %d.", int(m_length), int(m_pdus), padding);
}

template <typename Visit> void DataInLayout::forEachPdu(Visit visit) const
{
    uint32_t offset = 0;
    while (offset < m_length) {
        uint64_t sequenceEnd = (uint64_t(offset) / m_burst + 1) * m_burst;
        if (sequenceEnd > m_length)
            sequenceEnd = m_length;
        uint32_t length = uint32_t(sequenceEnd - offset);
        if (length > m_segment)
            length = m_segment;
        visit(Pdu{offset, length, offset + length == sequenceEnd});
        offset += length;
    }
}

iovec* DataInLayout::fill(iovec* bufs, uint8_t* headers) const
{
    forEachPdu([&](const Pdu& pdu) {
        DataInBhs& header = pduHeader<DataInBhs>(headers);
        header.dataSegmentLength = pdu.length;
        header.bufferOffset = pdu.offset;
        if (pdu.final)
            header.flags |= PduFinalBit;
        *bufs++ = {headers, BhsLength};
        headers += BhsLength;
        bufs += scatterBuffers(m_buffers, pdu.offset, pdu.length, bufs).entries;
        if (uint32_t pad = padLength(pdu.length))
            *bufs++ = {const_cast<uint8_t*>(PduZeroPadding), pad};
    });
    return bufs;
}

uint32_t DataInLayout::dataWithin(uint64_t gathered) const
{
    uint32_t data = 0;
    forEachPdu([&](const Pdu& pdu) {
        uint64_t whole = BhsLength + pdu.length + padLength(pdu.length);
        if (gathered > BhsLength)
            data += uint32_t(gathered - BhsLength < pdu.length ? gathered - BhsLength : pdu.length);
        gathered = gathered > whole ? gathered - whole : 0;
    });
    return data;
}
