#pragma once
#include <cstddef>
#include <cstdint>

#include "DataInLayout.h"
#include "HalvexProvider.h"
#include "NexusKey.h"
#include "SscRequest.h"

// Describes the issuing session and connection to the device with every request.
using ScsiRequester = HxRequester;
// The address length is the original interface's, which the address and the word after it fill.
constexpr uint16_t RequesterAddressLength = 20;
static_assert(offsetof(HxRequester, session) == 8 && offsetof(HxRequester, address) == 52);
static_assert(offsetof(HxSessionDescriptor, initiatorName) == 16 && offsetof(HxSessionDescriptor, session) == 24);
static_assert(sizeof(HxSessionDescriptor) == 40 && sizeof(HxRequester) == 72);

// What a task keeps for a SCSI command, from the command PDU to its response.
struct ScsiCommandState {
    ScsiCommandState() = default;
    ScsiCommandState(const ScsiCommandState&) = delete;
    ScsiCommandState& operator=(const ScsiCommandState&) = delete;
    ~ScsiCommandState() { request.reset(); }

    void reset()
    {
        request.reset();
        read = write = statusInDataIn = false;
        attributes = status = response = 0;
        expectedRead = expectedWrite = writeReceived = sequenceEnd = readDone = overflow = 0;
        rejectedState = 0;
        rejectedFinal = false;
        dataSn = r2tSn = 0;
        senseLength = 0;
        dataIn = DataInLayout();
        requester = ScsiRequester();
        // The nexus stays: a command renews it only when its session's differs.
    }

    uint8_t* sense() { return senseSegment + 2; }

    SscRequest request{};
    bool read = false;
    bool write = false;
    bool statusInDataIn = false;
    uint8_t attributes = 0;
    uint8_t status = 0;
    uint8_t response = 0;
    uint32_t expectedRead = 0;
    uint32_t expectedWrite = 0;
    // Write data arrives in order: the bytes received so far are the next PDU's offset.
    uint32_t writeReceived = 0;
    // Where the data sequence in progress (unsolicited, or an R2T's burst) ends.
    uint32_t sequenceEnd = 0;
    // The wait that a rejected Data-Out came in, and whether it ended its sequence.
    uint32_t rejectedState = 0;
    bool rejectedFinal = false;
    uint32_t readDone = 0;
    uint32_t overflow = 0;   // what the CDB asked for beyond the Expected Data Transfer Length
    uint32_t dataSn = 0;
    uint32_t r2tSn = 0;
    uint16_t senseLength = 0;
    // The sense length (16 bits, big-endian) right before the sense bytes: together they are
    // the SCSI Response's data segment.
    uint8_t senseSegment[2 + SscSenseCapacity] = {};
    DataInLayout dataIn;
    ScsiRequester requester{};
    NexusKey nexus;
};
