#include <cstring>
#include <vector>

#include "EngineLog.h"
#include "iScsiConnection.h"
#include "iScsiServer.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"
#include "iScsiTask.h"

namespace {

constexpr uint8_t SenseIllegalRequest = 5;
constexpr uint8_t ScsiReadBit = 0x40;
constexpr uint8_t ScsiWriteBit = 0x20;
constexpr uint8_t DataInStatusBit = 0x01;
constexpr uint8_t ResidualUnderflowBit = 0x02;
constexpr uint8_t ResidualOverflowBit = 0x04;

uint64_t lunValue(const uint8_t* lun)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | lun[i];
    return value;
}

bool statusRidesInDataIn(uint8_t status)
{
    return status == 0x00 || status == 0x04 || status == 0x10 || status == 0x14;
}

// Sets U or O and the residual count of a response against what the command expected.
void putResidual(uint8_t* rsp, uint32_t expected, uint32_t done)
{
    if (done < expected) {
        rsp[1] |= ResidualUnderflowBit;
        putBe32(rsp + 44, expected - done);
    } else if (done > expected) {
        rsp[1] |= ResidualOverflowBit;
        putBe32(rsp + 44, done - expected);
    }
}

}

bool iScsiTask::decodeLun(const uint8_t* lun, uint8_t& bus, uint8_t& target, uint8_t& unit)
{
    bus = target = unit = 0;
    for (int i = 2; i < 8; ++i)
        if (lun[i]) {
            LOG_ALWAYS(LogTask, "*ERROR* Multilevel LUN 0x%llx is not supported!", (unsigned long long)lunValue(lun));
            return false;
        }
    switch (lun[0] >> 6) {
    case 0:
        bus = lun[0] & 0x3F;
        unit = lun[1];
        LOG(3, LogTask, "Peripheral device addressing LUN: Bus %d, Target %d, Lun %d", bus, target, unit);
        return true;
    case 1:
        if (lun[0] & 0x3F) {
            LOG_ALWAYS(LogTask, "*ERROR* Flat space addressing LUN %d > 255!", (lun[0] & 0x3F) << 8 | lun[1]);
            return false;
        }
        unit = lun[1];
        LOG(3, LogTask, "Flat space addressing LUN: Bus %d, Target %d, Lun %d", bus, target, unit);
        return true;
    case 2:
        target = lun[0] & 0x3F;
        bus = lun[1] >> 5;
        unit = lun[1] & 0x1F;
        LOG(3, LogTask, "Logical unit addressing LUN: Bus %d, Target %d, Lun %d", bus, target, unit);
        return true;
    default:
        LOG_ALWAYS(LogTask, "*ERROR* Extended logical unit addressing LUNs is not supported!");
        return false;
    }
}

uint32_t iScsiTask::handleScsiCmd(const uint8_t* bhs)
{
    if (m_state == ISCSI_TASK_DONE) {
        TASK_LOG(1, this, "Task CmdSn %u is already completed!", m_cmdSn);
        return 0;
    }
    if (m_state != ISCSI_TASK_CREATED) {
        TASK_LOG_ALWAYS(this, "Wrong task state 0x%x!", m_state.load());
        return 0;
    }
    TASK_LOG(3, this, "ISCSI_TASK_CREATED: initializing task structure.");
    std::memcpy(m_lun, bhs + 8, 8);
    m_readCmd = bhs[1] & ScsiReadBit;
    m_writeCmd = bhs[1] & ScsiWriteBit;
    uint32_t expected = getBe32(bhs + 20);
    m_expectedWrite = m_writeCmd ? expected : 0;
    m_expectedRead = m_readCmd && !m_writeCmd ? expected : 0;
    m_statSnInc = 1;
    m_request.reset();
    m_request.m_length = sizeof(SscRequest);
    m_request.m_filled = 1;
    m_request.m_sscStatus = SSC_STATUS_PENDING;
    m_request.m_cdbLength = scsiCdbLength(bhs[32]);
    m_request.m_senseLength = SscSenseCapacity;
    m_request.m_senseBuffer = senseArea();
    m_request.m_direction = (m_readCmd ? SSC_DATA_IN : 0) | (m_writeCmd ? SSC_DATA_OUT : 0);
    m_request.m_transferLength = expected;
    std::memcpy(m_request.m_cdb, bhs + 32, SscCdbSize);
    m_nexus = m_session->nexus();
    const uint8_t* cdb = bhs + 32;
    TASK_LOG(2, this,
             "SCSI cmd: LUN %llx, opcode 0x%02x, atr 0x%02x, read %u, write %u.\n%02x %02x %02x %02x %02x %02x %02x "
             "%02x %02x %02x %02x %02x %02x %02x %02x %02x",
             (unsigned long long)lunValue(m_lun), cdb[0], bhs[1] & 7, m_expectedRead, m_expectedWrite, cdb[0],
             cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11], cdb[12],
             cdb[13], cdb[14], cdb[15]);
    if (m_readCmd && m_writeCmd) {
        TASK_LOG_ALWAYS(this, "*ERROR* Bidirectional commands are not supported!");
        setCheckCondition(SenseIllegalRequest, 0x20, 0);
    } else if (!decodeLun(m_lun, m_request.m_bus, m_request.m_targetId, m_request.m_lun)) {
        TASK_LOG_ALWAYS(this, "*ERROR* Cannot decode LUN 0x%llx!", (unsigned long long)lunValue(m_lun));
        setCheckCondition(SenseIllegalRequest, 0x25, 0);
    } else if (iScsiTarget* target = m_session->target()) {
        target->prepare(*this);
        if (m_request.m_sscStatus != SSC_STATUS_PENDING) {
            TASK_LOG_ALWAYS(this, "*ERROR* Command Prepare returned status (0x%X)!", m_request.m_sscStatus);
            m_scsiStatus = m_request.m_scsiStatus;
        }
    } else {
        setCheckCondition(SenseIllegalRequest, 0x25, 0);
    }
    if (m_request.m_sscStatus != SSC_STATUS_PENDING) {
        TASK_LOG(1, this, "Command SscStatus (0x%X). Completing...", m_request.m_sscStatus);
        if (pduDataLength(bhs))
            TASK_LOG(1, this, "Skipping data: %u bytes...", pduDataLength(bhs));
        m_request.m_transferLength = 0;
        m_session->addRef();
        dispatchCompleted();
        return 0;
    }
    uint32_t read = 0;
    if (uint32_t length = pduDataLength(bhs)) {
        TASK_LOG(2, this, "Unsolicited data: %u bytes.", length);
        read = recvWriteData(length);
    }
    afterWriteData(bhs[1] & PduFinalBit);
    return read;
}

uint32_t iScsiTask::handleDataOut(const uint8_t* bhs)
{
    uint32_t state = m_state;
    ASSERT(state == ISCSI_TASK_WAIT_4_UNSOLICITED || state == ISCSI_TASK_WAIT_4_SOLICITED);
    if (state != ISCSI_TASK_WAIT_4_UNSOLICITED && state != ISCSI_TASK_WAIT_4_SOLICITED)
        return 0;
    TASK_LOG(2, this, "%s data: offset %u, length %u bytes, DataSN %u.",
             state == ISCSI_TASK_WAIT_4_UNSOLICITED ? "Unsolicited" : "Solicited", getBe32(bhs + 40), pduDataLength(bhs),
             getBe32(bhs + 36));
    uint32_t read = recvWriteData(pduDataLength(bhs));
    if (bhs[1] & PduFinalBit)
        afterWriteData(true);
    return read;
}

// After the last PDU of a burst: ask for the next one, or execute.
void iScsiTask::afterWriteData(bool final)
{
    if (!final) {
        setStateLocked(ISCSI_TASK_WAIT_4_UNSOLICITED);
        return;
    }
    if (m_writeCmd && m_writeReceived < m_expectedWrite) {
        prepareR2T();
        setStateLocked(ISCSI_TASK_SEND_R2T);
        return;
    }
    if (m_expectedWrite || m_writeReceived)
        TASK_LOG(2, this, "Write data: expected %u bytes, received %u bytes.", m_expectedWrite, m_writeReceived);
    setStateLocked(ISCSI_TASK_EXEC_SCSI);
}

uint32_t iScsiTask::recvWriteData(uint32_t n)
{
    iScsiConnection* connection = this->connection();
    const SscDataBuffers& data = m_request.m_DataBuffers;
    uint32_t taken = 0;
    if (m_writeCmd && m_expectedWrite && data.Count && m_request.m_sscStatus == SSC_STATUS_PENDING) {
        std::vector<iovec> bufs;
        uint32_t offset = m_writeReceived;
        for (uint32_t i = 0; i < data.Count && taken < n; ++i) {
            uint32_t size = data.Buffers[i].Size;
            if (offset >= size) {
                offset -= size;
                continue;
            }
            uint32_t piece = size - offset < n - taken ? size - offset : n - taken;
            bufs.push_back({static_cast<uint8_t*>(data.Buffers[i].Ptr) + offset, piece});
            TASK_LOG(3, this, "WSABUF[%d]: %d bytes.", int(bufs.size() - 1), int(piece));
            taken += piece;
            offset = 0;
        }
        TASK_LOG(3, this, "Receiving %d bytes...", int(taken));
        uint32_t got = bufs.empty() ? 0 : connection->recvDataBuf(bufs.data(), int(bufs.size()));
        m_writeReceived += got;
        if (got < taken)
            return got;
    } else {
        TASK_LOG_ALWAYS(this, "No data buffer allocated or wrong task state.");
    }
    if (taken < n) {
        TASK_LOG_ALWAYS(this, "*ERROR* Skipping %d bytes.", int(n - taken));
        return taken + connection->skipData(n - taken);
    }
    return taken;
}

void iScsiTask::prepareR2T()
{
    std::memset(m_rsp, 0, sizeof m_rsp);
    m_rsp[0] = OpR2T;
    m_rsp[1] = PduFinalBit;
    std::memcpy(m_rsp + 8, m_lun, 8);
    putBe32(m_rsp + 16, m_itt);
    putBe32(m_rsp + 20, m_ttt);
    putBe32(m_rsp + 36, m_r2tSn++);
    putBe32(m_rsp + 40, m_writeReceived);
    uint32_t left = m_expectedWrite - m_writeReceived;
    uint32_t burst = m_session->MaxBurstLength;
    putBe32(m_rsp + 44, left < burst ? left : burst);
    m_statSnInc = 0;
    m_outLength = 0;
    TASK_LOG(2, this, "R2T: offset %u, transfer length %u bytes, R2TSN %u.", m_writeReceived, left < burst ? left : burst,
             m_r2tSn - 1);
}

void iScsiTask::execScsiCmd()
{
    FUNC_TRACE("iScsiTask::execScsiCmd");
    m_session->addRef();
    if (m_request.m_sscStatus != SSC_STATUS_PENDING) {
        TASK_LOG_ALWAYS(this, "*ERROR* Exec: Incoming Command SscStatus (0x%X) != SSC_STATUS_PENDING!",
                        m_request.m_sscStatus);
        dispatchCompleted();
        return;
    }
    iScsiTarget* target = m_session->target();
    if (!target) {
        setCheckCondition(SenseIllegalRequest, 0x25, 0);
        dispatchCompleted();
        return;
    }
    setStateLocked(ISCSI_TASK_AT_DEVICE);
    TASK_LOG(2, this, "CmdSN %u starting (%d tasks)...", m_cmdSn, m_session->tasks().inUse());
    if (target->dispatch(*this))
        dispatchCompleted();
}

void iScsiTask::dispatchCompleted()
{
    TASK_LOG(2, this, "CmdSN %u completed (%d tasks)...", m_cmdSn, m_session->tasks().inUse());
    m_scsiStatus = m_request.m_scsiStatus;
    m_senseLength = 0;
    if (m_scsiStatus == ScsiStatusCheckCondition) {
        if (!(m_request.m_sscStatus & SSC_STATUS_SENSE_VALID))
            TASK_LOG(3, this, "AutoSense not returned for failed request CmdSN %u!", m_cmdSn);
        m_senseLength = m_request.m_senseLength;
        if (m_senseLength == 0)
            TASK_LOG(1, this, "Zero Sense for failed request CmdSN %u!", m_cmdSn);
        if (m_senseLength > SscSenseCapacity) {
            TASK_LOG_ALWAYS(this, "Returned sense length (%u) > max sense (%u)!", m_senseLength, SscSenseCapacity);
            m_senseLength = SscSenseCapacity;
        }
    }
    if (m_writeCmd) {
        m_writeReceived = m_request.m_transferLength;
        m_readDone = 0;
    } else if (m_readCmd) {
        m_writeReceived = 0;
        m_readDone = m_request.m_transferLength;
    }
    iScsiSession* session = m_session;
    setStateLocked(ISCSI_TASK_SEND_SCSI_RSP);
    session->release();
}

int iScsiTask::dataInBufsCount()
{
    m_dataInPdus = 0;
    if (!m_readCmd || m_readDone == 0)
        return 0;
    uint32_t length = m_readDone;
    uint32_t segment = connection() ? connection()->maxRecvDataSegmentLength() : 8192;
    uint32_t burst = m_session->MaxBurstLength;
    uint32_t perBurst = (burst + segment - 1) / segment;
    uint32_t rest = length % burst;
    m_dataInPdus = (length / burst) * perBurst + (rest + segment - 1) / segment;
    uint32_t padding = padLength(length) ? 1 : 0;
    // Every buffer end can split one more piece off a PDU.
    uint32_t pieces = m_dataInPdus + m_request.m_DataBuffers.Count;
    TASK_LOG(3, this, "DataTransferLength %d, PDUs %d, padding %d.", int(length), int(m_dataInPdus), int(padding));
    return int(pieces + m_dataInPdus + padding);
}

iovec* iScsiTask::prepareDataIn(iovec* bufs)
{
    const SscDataBuffers& data = m_request.m_DataBuffers;
    uint32_t available = 0;
    for (uint32_t i = 0; i < data.Count; ++i)
        available += data.Buffers[i].Size;
    uint32_t length = m_readDone < available ? m_readDone : available;
    uint32_t segment = connection()->maxRecvDataSegmentLength();
    uint32_t burst = m_session->MaxBurstLength;
    m_readData.reserve(m_dataInPdus * BhsLength, 0, 0);
    TASK_LOG(3, this, "DataTransferLength %d, PDUs %d.", int(length), int(m_dataInPdus));
    uint32_t offset = 0;
    uint32_t sequenceLeft = length < burst ? length : burst;
    uint32_t index = 0;
    uint32_t position = 0;
    for (uint32_t pdu = 0; offset < length && pdu < m_dataInPdus; ++pdu) {
        uint8_t* header = m_readData.data() + pdu * BhsLength;
        std::memset(header, 0, BhsLength);
        header[0] = OpDataIn;
        putBe32(header + 16, m_itt);
        putBe32(header + 20, m_ttt);
        *bufs++ = {header, BhsLength};
        uint32_t pduLength = segment < sequenceLeft ? segment : sequenceLeft;
        for (uint32_t left = pduLength; left > 0 && index < data.Count;) {
            uint32_t piece = data.Buffers[index].Size - position < left ? data.Buffers[index].Size - position : left;
            *bufs++ = {static_cast<uint8_t*>(data.Buffers[index].Ptr) + position, piece};
            position += piece;
            left -= piece;
            if (position == data.Buffers[index].Size) {
                ++index;
                position = 0;
            }
        }
        putBe24(header + 5, pduLength);
        putBe32(header + 36, m_dataSn++);
        putBe32(header + 40, offset);
        offset += pduLength;
        sequenceLeft -= pduLength;
        if (sequenceLeft == 0 || offset == length) {
            header[1] |= PduFinalBit;
            sequenceLeft = length - offset < burst ? length - offset : burst;
        }
        if (offset == length) {
            if (uint32_t pad = padLength(length))
                *bufs++ = {const_cast<uint8_t*>(PduZeroPadding), pad};
            if (m_senseLength == 0 && statusRidesInDataIn(m_scsiStatus)) {
                header[1] |= DataInStatusBit;
                header[3] = m_scsiStatus;
                putBe32(header + 24, connection()->takeStatSn(1));
                m_statSnInc = 1;
                m_statusInDataIn = true;
                putResidual(header, m_expectedRead, m_readDone);
            }
        }
        putBe32(header + 28, m_session->tasks().expCmdSn());
        putBe32(header + 32, m_session->tasks().maxCmdSn());
        TASK_LOG(2, this,
                 "Data-in: ITT 0x%x, TTT 0x%x, StatSN: %u, ExpCmdSN %u, MaxCmdSN %u, DataSN %u, offset %u, length %u, "
                 "FSUO %d%d%d%d.",
                 m_itt, m_ttt, getBe32(header + 24), getBe32(header + 28), getBe32(header + 32), getBe32(header + 36),
                 getBe32(header + 40), pduLength, header[1] >> 7, header[1] & 1, (header[1] >> 1) & 1,
                 (header[1] >> 2) & 1);
    }
    return bufs;
}

iovec* iScsiTask::prepareCmdRsp(iovec* bufs)
{
    std::memset(m_rsp, 0, sizeof m_rsp);
    m_rsp[0] = OpScsiRsp;
    m_rsp[1] = PduFinalBit;
    m_rsp[2] = 0;
    m_rsp[3] = m_scsiStatus;
    putBe32(m_rsp + 16, m_itt);
    m_statSnInc = 1;
    if (m_writeCmd)
        putResidual(m_rsp, m_expectedWrite, m_writeReceived);
    else if (m_readCmd)
        putResidual(m_rsp, m_expectedRead, m_readDone);
    if (m_readCmd)
        putBe32(m_rsp + 36, m_dataSn);
    TASK_LOG(2, this, "SCSI rsp: ITT 0x%x status 0x%x, response 0x%x, ouOU %d%d%d%d, OUcnt %u.", m_itt, m_scsiStatus,
             0, 0, 0, (m_rsp[1] >> 2) & 1, (m_rsp[1] >> 1) & 1, getBe32(m_rsp + 44));
    m_outLength = 0;
    if (m_senseLength) {
        putBe16(m_senseData, m_senseLength);
        m_outLength = m_senseLength + 2u;
    } else if (m_scsiStatus == ScsiStatusCheckCondition) {
        TASK_LOG(1, this, "No sense returned for CmdSN %u !", m_cmdSn);
    }
    setStatusFields();
    TASK_LOG(2, this, "<< PDU: OpCode 0x%x, ITT 0x%x, CmdSN %u, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", OpScsiRsp, m_itt,
             m_cmdSn, getBe32(m_rsp + 24), getBe32(m_rsp + 28), getBe32(m_rsp + 32));
    *bufs++ = {m_rsp, BhsLength};
    if (m_outLength) {
        *bufs++ = {m_senseData, m_outLength};
        if (uint32_t pad = padLength(m_outLength))
            *bufs++ = {const_cast<uint8_t*>(PduZeroPadding), pad};
    }
    return bufs;
}
