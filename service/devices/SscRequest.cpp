#include "SscRequest.h"

#include <cstdlib>
#include <cstring>

#include "LogMessage.h"

uint8_t scsiCdbLength(uint8_t opcode)
{
    static const uint8_t lengths[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    return lengths[opcode >> 5];
}

uint32_t SscRequest::allocateDefaultBuffer()
{
    if (m_transferLength == 0)
        return StatusSuccess;
    BUG_CHECK(!( m_DataBuffers.Count || m_DataBuffers.Buffers ));
    void* block = std::malloc(m_transferLength);
    if (!block)
        return StatusNoMemory;
    m_PreAllocatedBuffer.Ptr = block;
    m_PreAllocatedBuffer.Size = m_transferLength;
    m_DataBuffers.Count = 1;
    m_DataBuffers.Buffers = &m_PreAllocatedBuffer;
    return StatusSuccess;
}

void SscRequest::freeDefaultBuffer()
{
    if (!ownsDefaultBuffer())
        return;
    BUG_CHECK((1 == m_DataBuffers.Count) && m_PreAllocatedBuffer.Size && m_PreAllocatedBuffer.Ptr);
    std::free(m_PreAllocatedBuffer.Ptr);
    m_PreAllocatedBuffer.Ptr = nullptr;
    m_PreAllocatedBuffer.Size = 0;
    m_DataBuffers.Count = 0;
    m_DataBuffers.Buffers = nullptr;
}

void SscRequest::reset()
{
    freeDefaultBuffer();
    std::memset(this, 0, sizeof(*this));
}
