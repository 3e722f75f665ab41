#include "ScsiFilterReadOnly.h"

#include "LogMessage.h"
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

// Commands that change the medium but whose success would tell the initiator more than
// "written": they are refused as on a write-protected disk.
bool isRefusedCommand(const uint8_t* cdb)
{
    switch (cdb[0]) {
    case 0x04: // FORMAT UNIT
    case 0x41: // WRITE SAME(10)
    case 0x42: // UNMAP
    case 0x85: // ATA PASS-THROUGH(16)
    case 0x89: // COMPARE AND WRITE
    case 0x8B: // ORWRITE(16)
    case 0x93: // WRITE SAME(16)
    case 0xA1: // ATA PASS-THROUGH(12)
        return true;
    case 0x7F: { // variable length: WRITE(32), WRITE AND VERIFY(32), WRITE SAME(32)
        const unsigned action = (unsigned(cdb[8]) << 8) | cdb[9];
        return action >= 0x000B && action <= 0x000D;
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
            LOG(1, LogScsiFlt, "ModeSense10 data Buffer too small (%u) !\n", request.m_transferLength);
        else
            LOG(1, LogScsiFlt, "ModeSense data Buffer too small (%u) !\n", request.m_transferLength);
        return;
    }
    static_cast<uint8_t*>(buffer->Ptr)[tenByte ? 3 : 2] |= 0x80;
    if (tenByte)
        LOG(2, LogScsiFlt, "MODE_SENSE10: Set ReadOnly bit (MODE_DSP_WRITE_PROTECT)\n");
    else
        LOG(2, LogScsiFlt, "MODE_SENSE: Set ReadOnly bit (MODE_DSP_WRITE_PROTECT)\n");
}

}

bool ScsiFilterReadOnly::beforeDispatch(ScsiTaskLink& task)
{
    SscRequest& request = task.sscRequest();
    if (isDroppedCommand(request.opcode())) {
        request.m_sscStatus = SSC_STATUS_SUCCESS;
        request.m_scsiStatus = ScsiStatusGood;
        LOG(2, LogScsiFlt, "SCSIOP (0x%X) filtered out.", request.opcode());
        return false;
    }
    if (isRefusedCommand(request.m_cdb)) {
        task.setCheckCondition(7, 0x27, 0x00);
        LOG(2, LogScsiFlt, "SCSIOP (0x%X) refused: the disk is read-only.", request.opcode());
        return false;
    }
    return true;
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
        LOG(2, LogScsiFlt, "No action for SCSI op (0x%X)", request.opcode());
        break;
    }
    return true;
}
