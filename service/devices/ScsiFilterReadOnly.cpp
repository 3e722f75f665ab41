#include "ScsiFilterReadOnly.h"

#include "LogMessage.h"
#include "SharedLineRateLimit.h"
#include "ScsiTaskLink.h"

namespace {

// Writes and mode changes that are answered as done while nothing reaches the medium.
bool isDroppedCommand(uint8_t opcode)
{
    switch (opcode) {
    case 0x0A: // WRITE(6)
    case 0x15: // MODE SELECT(6)
    case 0x2A: // WRITE(10)
    case 0x2E: // WRITE AND VERIFY(10)
    case 0x2F: // VERIFY(10)
    case 0x3B: // WRITE BUFFER
    case 0x55: // MODE SELECT(10)
    case 0x8A: // WRITE(16)
    case 0x8E: // WRITE AND VERIFY(16)
    case 0xAA: // WRITE(12)
    case 0xAE: // WRITE AND VERIFY(12)
        return true;
    default:
        return false;
    }
}

// VERIFY with BYTCHK set compares data the initiator sends: only the plain check passes.
bool verifiesOnly(uint8_t byteWithBytchk)
{
    return (byteWithBytchk & 0x06) == 0;
}

// Commands that cannot change the medium or the device's state (SBC and SPC opcodes, as the
// filter guards disks): every other one is refused before it reaches the device.
bool passesThrough(const uint8_t* cdb)
{
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
    case 0x03: // REQUEST SENSE
    case 0x08: // READ(6)
    case 0x12: // INQUIRY
    case 0x16: // RESERVE(6)
    case 0x17: // RELEASE(6)
    case 0x1A: // MODE SENSE(6)
    case 0x1C: // RECEIVE DIAGNOSTIC RESULTS
    case 0x23: // READ FORMAT CAPACITIES
    case 0x25: // READ CAPACITY(10)
    case 0x28: // READ(10)
    case 0x37: // READ DEFECT DATA(10)
    case 0x3E: // READ LONG(10)
    case 0x56: // RESERVE(10)
    case 0x57: // RELEASE(10)
    case 0x5A: // MODE SENSE(10)
    case 0x5E: // PERSISTENT RESERVE IN
    case 0x5F: // PERSISTENT RESERVE OUT
    case 0x88: // READ(16)
    case 0xA0: // REPORT LUNS
    case 0xA3: // MAINTENANCE IN: the REPORT commands
    case 0xA8: // READ(12)
    case 0xB7: // READ DEFECT DATA(12)
        return true;
    case 0x4D: // LOG SENSE, unless it saves the parameters (SP)
        return (cdb[1] & 0x01) == 0;
    case 0x8F: // VERIFY(16)
    case 0xAF: // VERIFY(12)
        return verifiesOnly(cdb[1]);
    case 0x9E: { // SERVICE ACTION IN(16): READ CAPACITY(16), READ LONG(16), GET LBA STATUS
        const uint8_t action = cdb[1] & 0x1F;
        return action == 0x10 || action == 0x11 || action == 0x12;
    }
    case 0x7F: { // variable length: READ(32), VERIFY(32)
        const unsigned action = (unsigned(cdb[8]) << 8) | cdb[9];
        return action == 0x0009 || (action == 0x000A && verifiesOnly(cdb[10]));
    }
    default:
        return false;
    }
}

// Sets the write-protect bit of the mode parameter header's device-specific byte.
void markWriteProtected(SscRequest& request, bool tenByte)
{
    const uint32_t minimum = tenByte ? 8 : 4;
    Buffer* buffer = request.firstBuffer();
    if (request.m_transferLength < minimum || !buffer || buffer->Size < minimum) {
        if (tenByte)
            LOG_PEER(1, LogScsiFlt, "ModeSense10 data Buffer too small (%u) !\n", request.m_transferLength);
        else
            LOG_PEER(1, LogScsiFlt, "ModeSense data Buffer too small (%u) !\n", request.m_transferLength);
        return;
    }
    static_cast<uint8_t*>(buffer->Ptr)[tenByte ? 3 : 2] |= 0x80;
    if (tenByte)
        LOG_PEER(2, LogScsiFlt, "MODE_SENSE10: Set ReadOnly bit (MODE_DSP_WRITE_PROTECT)\n");
    else
        LOG_PEER(2, LogScsiFlt, "MODE_SENSE: Set ReadOnly bit (MODE_DSP_WRITE_PROTECT)\n");
}

}

bool ScsiFilterReadOnly::beforeDispatch(ScsiTaskLink& task)
{
    SscRequest& request = task.sscRequest();
    if (isDroppedCommand(request.opcode())) {
        request.m_sscStatus = SSC_STATUS_SUCCESS;
        request.m_scsiStatus = ScsiStatusGood;
        LOG_PEER(2, LogScsiFlt, "SCSIOP (0x%X) filtered out.", request.opcode());
        return false;
    }
    if (passesThrough(request.m_cdb))
        return true;
    task.setCheckCondition(7, 0x27, 0x00);
    LOG_PEER(2, LogScsiFlt, "SCSIOP (0x%X) refused: the disk is read-only.", request.opcode());
    return false;
}

bool ScsiFilterReadOnly::afterDispatch(ScsiTaskLink& task, bool succeeded)
{
    if (!succeeded)
        return true;
    SscRequest& request = task.sscRequest();
    switch (request.opcode()) {
    case 0x1A:
        markWriteProtected(request, false);
        break;
    case 0x5A:
        markWriteProtected(request, true);
        break;
    default:
        LOG_PEER(2, LogScsiFlt, "No action for SCSI op (0x%X)", request.opcode());
        break;
    }
    return true;
}
