/*
 * Turns a finished SCSI command into the iovecs of its answer and cleans up after the send.
 * sendScsiRsp lays out read data as Data-In PDUs first; when the last of them can carry the
 * status, nothing else is sent, otherwise prepareCmdRsp appends a SCSI Response. Both append to
 * the same iovec array and return its new end. The iovecs of the response point straight at the
 * task's own header and sense segment, so these must stay unchanged until the send is over.
 * scsiRspSent then releases the buffers, completes the request at the target and marks the task
 * DONE.
 */
#include <cstring>

#include "EngineLog.h"
#include "iScsiConnection.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"
#include "iScsiTask.h"

namespace {

constexpr uint8_t DataInStatusBit = 0x01;
constexpr uint8_t ResidualUnderflowBit = 0x02;
constexpr uint8_t ResidualOverflowBit = 0x04;

// GOOD, CONDITION MET, INTERMEDIATE and INTERMEDIATE-CONDITION MET may ride in the last Data-In.
bool statusRidesInDataIn(uint8_t status)
{
    return status == 0x00 || status == 0x04 || status == 0x10 || status == 0x14;
}

// O with the count of what the CDB asked for beyond the Expected Data Transfer Length, else U or
// O from what was transferred against what was expected (RFC 3720 10.4.1). Data-In and SCSI
// Response keep both at the same place.
template <typename Bhs> void setResidual(Bhs& header, uint32_t done, uint32_t expected, uint32_t overflow)
{
    // The overflow count wins over the other two cases. Without it, 512 bytes done of 4096
    // expected sets U with a residual of 3584, and equal counts leave both the flags and the
    // residual untouched.
    if (overflow) {
        header.flags |= ResidualOverflowBit;
        header.residualCount = overflow;
    } else if (done < expected) {
        header.flags |= ResidualUnderflowBit;
        header.residualCount = expected - done;
    } else if (done > expected) {
        header.flags |= ResidualOverflowBit;
        header.residualCount = done - expected;
    }
}

}

iovec* iScsiTask::sendScsiRsp(iovec* bufs)
{
    // Cleared before each answer because prepareDataIn just sets it: a value left over from
    // earlier would suppress the SCSI Response.
    m_scsi.statusInDataIn = false;
    if (m_scsi.read && m_scsi.dataIn.length())
        bufs = prepareDataIn(bufs);
    if (m_scsi.statusInDataIn)
        return bufs;
    return prepareCmdRsp(bufs);
}

iovec* iScsiTask::prepareDataIn(iovec* bufs)
{
    const DataInLayout& layout = m_scsi.dataIn;
    // The caller checks that there is data to send, so the count is at least 1; with 0 the index
    // of the last header below would wrap.
    uint32_t pdus = layout.pduCount();
    m_dataInHeaders.reserve(pdus * BhsLength, 0, 0);
    uint8_t* headers = m_dataInHeaders.data();
    DataInBhs header{};
    header.opcode = OpDataIn;
    header.itt = m_itt;
    header.ttt = m_ttt;
    // Each header starts as a copy of one template. This has to come before fill, which is handed
    // the headers: a copy made later would wipe the flags, offsets and lengths that the loop below
    // reads back.
    for (uint32_t i = 0; i < pdus; ++i)
        std::memcpy(headers + i * BhsLength, &header, BhsLength);
    TASK_LOG(3, this, "DataTransferLength %d, PDUs %d.", int(layout.length()), int(pdus));
    bufs = layout.fill(bufs, headers);

    // Read once, so that all PDUs of this answer announce the same command window even if other
    // commands end meanwhile.
    uint32_t expCmdSn = m_session->tasks().expCmdSn();
    uint32_t maxCmdSn = m_session->tasks().maxCmdSn();
    DataInBhs& last = pduHeader<DataInBhs>(headers + (pdus - 1) * BhsLength);
    // Data-In has no room for sense data, and a status such as CHECK CONDITION (0x02) is not among
    // those it may carry; both cases leave statusInDataIn false and go to prepareCmdRsp.
    if (!m_scsi.senseLength && statusRidesInDataIn(m_scsi.status)) {
        last.flags |= DataInStatusBit;
        last.status = m_scsi.status;
        m_statSnInc = 1;
        iScsiConnection* connection = this->connection();
        // A StatSN is taken just for the PDU that carries status. The other headers keep the zero
        // of the template, and without status here the number is left for the SCSI Response to
        // take.
        last.statSn = connection ? connection->takeStatSn(m_statSnInc) : 0;
        setResidual(last, m_scsi.readDone, m_scsi.expectedRead, m_scsi.overflow);
        m_scsi.statusInDataIn = true;
    }
    for (uint32_t i = 0; i < pdus; ++i) {
        DataInBhs& h = pduHeader<DataInBhs>(headers + i * BhsLength);
        h.expCmdSn = expCmdSn;
        h.maxCmdSn = maxCmdSn;
        // The counter lives in the task, not in this call, so it ends up as the number of Data-In
        // PDUs built for the command; prepareCmdRsp reports it as ExpDataSN.
        h.dataSn = m_scsi.dataSn++;
        TASK_LOG(3, this, "End of DATA-IN PDU.");
        if (h.flags & PduFinalBit)
            TASK_LOG(3, this, "End of sequence.");
        if (i + 1 == pdus)
            TASK_LOG(3, this, "End of DATA-IN PDUs.");
        TASK_LOG(2, this,
                 "Data-in: ITT 0x%x, TTT 0x%x, StatSN: %u, ExpCmdSN %u, MaxCmdSN %u, DataSN %u, offset %u, length %u, "
                 "FSUO %d%d%d%d.",
                 m_itt, m_ttt, h.statSn.get(), expCmdSn, maxCmdSn, h.dataSn.get(), h.bufferOffset.get(),
                 h.dataSegmentLength.get(), h.flags >> 7 & 1, h.flags & 1, h.flags >> 1 & 1, h.flags >> 2 & 1);
    }
    return bufs;
}

iovec* iScsiTask::prepareCmdRsp(iovec* bufs)
{
    std::memset(m_rsp, 0, sizeof m_rsp);
    ScsiResponseBhs& rsp = pduHeader<ScsiResponseBhs>(m_rsp);
    rsp.opcode = OpScsiRsp;
    rsp.flags = PduFinalBit;
    rsp.response = m_scsi.response;
    rsp.status = m_scsi.status;
    rsp.itt = m_itt;
    m_statSnInc = 1;
    // The write counters decide whenever the write flag is set, even if the read flag is set too.
    if (m_scsi.write)
        setResidual(rsp, m_scsi.writeReceived, m_scsi.expectedWrite, m_scsi.overflow);
    else
        setResidual(rsp, m_scsi.readDone, m_scsi.expectedRead, m_scsi.overflow);
    // ExpDataSN lets the initiator notice a lost Data-In PDU. It stays 0 from the memset when the
    // command did not complete at the target.
    if (m_scsi.read && m_scsi.response == 0)
        rsp.expDataSn = m_scsi.dataSn;
    TASK_LOG(2, this, "SCSI rsp: ITT 0x%x status 0x%x, response 0x%x, ouOU %d%d%d%d, OUcnt %u.", m_itt,
             m_scsi.status, m_scsi.response, rsp.flags >> 4 & 1, rsp.flags >> 3 & 1, rsp.flags >> 2 & 1,
             rsp.flags >> 1 & 1, rsp.residualCount.get());
    uint32_t senseLength = m_scsi.senseLength;
    // The data segment is a two-byte SenseLength followed by the sense bytes: 18 bytes of sense
    // make a segment of 20. Without sense the response is a bare header.
    m_outLength = senseLength ? senseLength + 2 : 0;
    if (senseLength) {
        static SharedLineRateLimit senseLines{SiteLineBurst, SiteLineIntervalMs};
        // The level is tested first, so a disabled log does not use up the allowance. The limiter
        // is static and thus shared by all tasks.
        if (logEnabled(2, LogTask) && senseLines.allowLine(LogTask)) {
            LogMessage line;
            line.header(LogTask).format("[%x,%x]: Sense:", m_session->id(), m_serial).hexDump(m_scsi.sense(),
                                                                                             int(senseLength));
            line.write();
        }
    } else if (m_scsi.status == ScsiStatusCheckCondition) {
        TASK_LOG(1, this, "No sense returned for CmdSN %u !", m_cmdSn);
    }
    // StatSN, ExpCmdSN and MaxCmdSN are still zero from the memset up to this call, so the log
    // line that prints them has to come after it.
    setStatusFields();
    TASK_LOG(2, this, "<< PDU: OpCode 0x%x, ITT 0x%x, CmdSN %u, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", OpScsiRsp,
             m_itt, m_cmdSn, rsp.statSn.get(), rsp.expCmdSn.get(), rsp.maxCmdSn.get());
    *bufs++ = {m_rsp, BhsLength};
    if (!m_outLength)
        return bufs;
    *bufs++ = {m_scsi.senseSegment, m_outLength};
    // The segment is padded to a multiple of four bytes, while m_outLength keeps the unpadded
    // length. The cast is needed because iovec has no const base; sending just reads the zeros.
    if (uint32_t pad = padLength(m_outLength))
        *bufs++ = {const_cast<uint8_t*>(PduZeroPadding), pad};
    return bufs;
}

void iScsiTask::scsiRspSent()
{
    m_readData.free();
    m_writeData.free();
    m_outLength = 0;
    // A stage that never became the device's buffer is not the device's to free.
    if (m_scsi.request.m_DataBuffers.Buffers == &m_firstBurstEntry)
        m_scsi.request.m_DataBuffers = {};
    if (iScsiTarget* target = m_session->target())
        target->complete(*this);
    releaseDataBuffer();
    // DONE comes last. freeCompleted moves a DONE task to the free pool, from where it can be
    // reset for another command, so nothing here may touch the task afterwards.
    setStateLocked(ISCSI_TASK_DONE);
}

void iScsiTask::dumpScsi()
{
    TASK_LOG(1, this, "read/write %d%d, read length %d, read done %d, write length %d, write done %d, DATA-IN PDUs %d",
             int(m_scsi.read), int(m_scsi.write), int(m_scsi.expectedRead), int(m_scsi.readDone),
             int(m_scsi.expectedWrite), int(m_scsi.writeReceived), int(m_scsi.dataIn.pduCount()));
    TASK_LOG(1, this,
             "DataSN %d, R2TSN %d, status %d, status class %d, status detail %d, response %d, counter %d, authStage %d",
             int(m_scsi.dataSn), int(m_scsi.r2tSn), m_scsi.status, m_statusClass, m_statusDetail, m_scsi.response,
             int(m_loginCounter), int(m_authStage));
    static SharedLineRateLimit cdbLines{SiteLineBurst, SiteLineIntervalMs};
    if (logEnabled(1, LogTask) && cdbLines.allowLine(LogTask)) {
        LogMessage line;
        line.header(LogTask).format("[%x,%x]: CDB", m_session->id(), m_serial).hexDump(m_scsi.request.m_cdb,
                                                                                       SscCdbSize);
        line.write();
    }
    static SharedLineRateLimit dumpLines{SiteLineBurst, SiteLineIntervalMs};
    // One allowance covers both dumps below, so the sense and the request are logged together or
    // not at all.
    if (!logEnabled(3, LogTask) || !dumpLines.allowLine(LogTask))
        return;
    LogMessage sense;
    // The line states the real sense length, but the dump covers the full capacity; bytes past
    // that length are not sense of this command.
    sense.header(LogTask)
        .format("[%x,%x]: Sense %d bytes", m_session->id(), m_serial, int(m_scsi.senseLength))
        .hexDump(m_scsi.sense(), SscSenseCapacity);
    sense.write();
    LogMessage request;
    request.header(LogTask).format("[%x,%x]: SSC", m_session->id(), m_serial).hexDump(&m_scsi.request,
                                                                                      int(sizeof(SscRequest)));
    request.write();
}
