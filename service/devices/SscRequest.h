#pragma once
#include <cstddef>
#include <cstdint>

// Status codes of buffer and provider operations.
constexpr uint32_t StatusSuccess = 0;
constexpr uint32_t StatusNoMemory = 0xC0000017;

// SscRequest::m_sscStatus values; SSC_STATUS_SENSE_VALID is added when sense data are valid.
constexpr uint8_t SSC_STATUS_PENDING = 0x00;
constexpr uint8_t SSC_STATUS_SUCCESS = 0x01;
constexpr uint8_t SSC_STATUS_ERROR = 0x04;
constexpr uint8_t SSC_STATUS_SENSE_VALID = 0x80;

// SscRequest::m_direction bits.
constexpr uint32_t SSC_DATA_IN = 0x40;
constexpr uint32_t SSC_DATA_OUT = 0x80;

constexpr uint8_t ScsiStatusGood = 0x00;
constexpr uint8_t ScsiStatusCheckCondition = 0x02;
constexpr uint8_t ScsiStatusReservationConflict = 0x18;
constexpr uint8_t ScsiStatusTaskSetFull = 0x28;

constexpr uint8_t SenseIllegalRequest = 5;

constexpr int SscSenseCapacity = 64;
constexpr int SscCdbSize = 16;

// One contiguous piece of a data transfer.
struct Buffer {
    uint32_t Size;
    uint32_t reserved;
    void* Ptr;
};

struct SscDataBuffers {
    uint32_t Count;
    uint32_t reserved;
    Buffer* Buffers;
};

// CDB length by opcode group (opcode >> 5): 6, 10, 10, 0, 16, 12, 0, 0.
uint8_t scsiCdbLength(uint8_t opcode);

// The SCSI request block that travels from the task through the target to the device and to
// plug-in providers. Natural 64-bit layout without implicit padding; m_length is its size.
struct SscRequest {
    uint16_t m_length;
    uint8_t m_reserved0[2];
    uint8_t m_filled;
    uint8_t m_bus;
    uint8_t m_targetId;
    uint8_t m_lun;
    uint8_t m_sscStatus;
    uint8_t m_scsiStatus;
    uint8_t m_cdbLength;
    uint8_t m_senseLength;
    uint32_t m_direction;
    uint32_t m_transferLength;
    uint32_t m_overflowLength;   // bytes the CDB asked for beyond the buffers; none were moved
    SscDataBuffers m_DataBuffers;
    uint8_t* m_senseBuffer;
    uint8_t m_reserved2[8];
    void* m_requester;
    uint8_t m_reserved3[8];
    uint8_t m_cdb[SscCdbSize];
    Buffer m_PreAllocatedBuffer;

    // Zero-filled, so that what a device leaves unwritten never reaches the wire.
    uint32_t allocateDefaultBuffer();
    void freeDefaultBuffer();
    // Releases the default buffer and clears the whole record.
    void reset();

    uint8_t opcode() const { return m_cdb[0]; }
    bool ownsDefaultBuffer() const { return m_DataBuffers.Buffers == &m_PreAllocatedBuffer; }
    // The first data buffer, or null when the request has none.
    Buffer* firstBuffer() const { return m_DataBuffers.Count ? m_DataBuffers.Buffers : nullptr; }
};

static_assert(offsetof(SscRequest, m_filled) == 4);
static_assert(offsetof(SscRequest, m_bus) == 5);
static_assert(offsetof(SscRequest, m_lun) == 7);
static_assert(offsetof(SscRequest, m_sscStatus) == 8);
static_assert(offsetof(SscRequest, m_senseLength) == 11);
static_assert(offsetof(SscRequest, m_direction) == 12);
static_assert(offsetof(SscRequest, m_transferLength) == 16);
static_assert(offsetof(SscRequest, m_overflowLength) == 20);
static_assert(offsetof(SscRequest, m_DataBuffers) == 24);
static_assert(offsetof(SscRequest, m_DataBuffers.Buffers) == 32);
static_assert(offsetof(SscRequest, m_senseBuffer) == 40);
static_assert(offsetof(SscRequest, m_requester) == 56);
static_assert(offsetof(SscRequest, m_cdb) == 72);
static_assert(offsetof(SscRequest, m_PreAllocatedBuffer) == 88);
static_assert(offsetof(Buffer, Ptr) == 8 && sizeof(Buffer) == 16);
static_assert(sizeof(SscRequest) == 104);
