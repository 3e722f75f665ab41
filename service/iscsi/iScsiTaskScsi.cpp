/*
 * Carries a SCSI command from its header to its response. The receive side fills the SscRequest
 * and places write data; at the end of each burst writeDataEnded chooses between completion,
 * waiting for a buffer, an R2T and execution. A command without buffer room is parked, its first
 * burst staged, and the executor takes it up in resumeWithBuffer. execScsiCmd hands it to the
 * target and dispatchCompleted prepares status, sense and Data-In. An m_sscStatus other than
 * SSC_STATUS_PENDING means the outcome is already decided: remaining data is skipped and the
 * device is not used.
 */
#include <cstring>
#include <vector>

#include "DataBufferScatter.h"
#include "EngineLog.h"
#include "iScsiConnection.h"
#include "EngineLink.h"
#include "ScsiBlockRange.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"
#include "iScsiTask.h"

namespace {

// These masks take the command's flags byte apart: 0x41 is a READ with task attribute 1.
constexpr uint8_t ScsiReadBit = 0x40;
constexpr uint8_t ScsiWriteBit = 0x20;
constexpr uint8_t ScsiAttributesMask = 0x07;
constexpr uint8_t AscInvalidOpcode = 0x20;
constexpr uint8_t AscLunNotSupported = 0x25;
constexpr uint8_t SenseAbortedCommand = 0x0B;
constexpr uint8_t AscWriteError = 0x0C;
constexpr uint8_t AscqIncorrectAmountOfData = 0x0D;
constexpr uint8_t AscDataPhaseError = 0x4B;
constexpr uint8_t AscqDataOffsetError = 0x05;
constexpr uint8_t RejectInvalidPduField = 9;
// A waiting command looks again this often whether its own nexus has ended meanwhile.
constexpr uint32_t EndedNexusWaitMs = 100;

}

// Splits the 8-byte LUN into bus, target and unit by the addressing method in the top two bits of
// its first byte. On false all three outputs are 0.
bool iScsiTask::decodeLun(const uint8_t* lun, uint8_t& bus, uint8_t& target, uint8_t& unit) const
{
    bus = target = unit = 0;
    // Bytes 2 to 7 address further levels, so a single-level LUN has them all zero.
    for (int i = 2; i < 8; ++i) {
        if (lun[i]) {
            TASK_LOG_ALWAYS(this, "*ERROR* Multilevel LUN 0x%llx is not supported!", (unsigned long long)getBe64(lun));
            return false;
        }
    }
    switch (lun[0] >> 6) {
    case 0:
        bus = lun[0] & 0x3F;
        unit = lun[1];
        TASK_LOG(3, this, "Peripheral device addressing LUN: Bus %d, Target %d, Lun %d", bus, target, unit);
        return true;
    case 1:
        // The six low bits are the upper part of a 14-bit number, while unit holds 8 bits. Bytes
        // 0x41 0x00 would be LUN 256 and are refused.
        if (lun[0] & 0x3F) {
            TASK_LOG_ALWAYS(this, "*ERROR* Flat space addressing LUN %d > 255!", (lun[0] & 0x3F) << 8 | lun[1]);
            return false;
        }
        unit = lun[1];
        TASK_LOG(3, this, "Flat space addressing LUN: Bus %d, Target %d, Lun %d", bus, target, unit);
        return true;
    case 2:
        // Bytes 0x83 0x45 give target 3, bus 2 (0x45 >> 5) and unit 5 (0x45 & 0x1F).
        target = lun[0] & 0x3F;
        bus = lun[1] >> 5;
        unit = lun[1] & 0x1F;
        TASK_LOG(3, this, "Logical unit addressing LUN: Bus %d, Target %d, Lun %d", bus, target, unit);
        return true;
    default:
        TASK_LOG_ALWAYS(this, "*ERROR* Extended logical unit addressing LUNs is not supported!");
        return false;
    }
}

uint64_t iScsiTask::lun() const
{
    return getBe64(m_lun);
}

bool iScsiTask::decodeRequestLun()
{
    SscRequest& request = m_scsi.request;
    return decodeLun(m_lun, request.m_bus, request.m_targetId, request.m_lun);
}

// Fills the task and its request from the header, without reading data or changing the task's
// state. Buffers are not set up here: that needs the decoded LUN and room in the budget.
void iScsiTask::startScsiCmd(const uint8_t* bhs)
{
    TASK_LOG(3, this, "ISCSI_TASK_CREATED: initializing task structure.");
    const ScsiCommandBhs& cmd = pduHeader<ScsiCommandBhs>(bhs);
    std::memcpy(m_lun, cmd.lun, sizeof m_lun);
    uint32_t expected = cmd.expectedDataTransferLength;
    m_scsi.read = cmd.flags & ScsiReadBit;
    m_scsi.write = cmd.flags & ScsiWriteBit;
    m_scsi.attributes = cmd.flags & ScsiAttributesMask;
    // If both direction bits are set, the length counts as the write's and expectedRead is 0;
    // handleScsiCmd refuses such a command.
    m_scsi.expectedWrite = m_scsi.write ? expected : 0;
    m_scsi.expectedRead = m_scsi.read && !m_scsi.write ? expected : 0;
    // A copy of the key costs an allocation; a task's commands are mostly of one nexus.
    if (m_scsi.nexus.sessionId != m_session->id() || m_scsi.nexus.key.differs(m_session->key()))
        m_scsi.nexus = m_session->nexus();
    m_statSnInc = 1;

    ScsiRequester& requester = m_scsi.requester;
    requester.size = sizeof requester;
    requester.session = m_session->deviceSession();
    requester.addressLength = RequesterAddressLength;
    requester.addressCount = 1;
    if (iScsiConnection* connection = this->connection())
        std::memcpy(requester.address, &connection->peerAddress(), sizeof requester.address);
    SscRequest& request = m_scsi.request;
    request.m_length = sizeof(SscRequest);
    request.m_filled = 1;
    request.m_sscStatus = SSC_STATUS_PENDING;
    // The copy below takes SscCdbSize bytes from the header, so the build stops if the two sizes
    // ever differ.
    static_assert(sizeof cmd.cdb == SscCdbSize);
    std::memcpy(request.m_cdb, cmd.cdb, SscCdbSize);
    request.m_cdbLength = scsiCdbLength(request.m_cdb[0]);
    request.m_senseLength = SscSenseCapacity;
    request.m_senseBuffer = senseArea();
    request.m_direction = (m_scsi.read ? SSC_DATA_IN : 0) | (m_scsi.write ? SSC_DATA_OUT : 0);
    request.m_transferLength = expected;
    // The request points into this task, here and for the sense buffer, so the task has to stay in
    // place while its device works on the request.
    request.m_requester = &m_scsi.requester;

    const uint8_t* c = request.m_cdb;
    TASK_LOG(2, this,
             "SCSI cmd: LUN %llx, opcode 0x%02x, atr 0x%02x, read %u, write %u.\n"
             "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x",
             (unsigned long long)getBe64(m_lun), c[0], m_scsi.attributes, m_scsi.expectedRead, m_scsi.expectedWrite,
             c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
}

// Just notes the grant and wakes the executor. The bytes are booked to the task later, by
// obtainBuffer, or by releaseDataBuffer if the command ends first.
void iScsiTask::BufferTurn::granted()
{
    m_granted = true;
    m_session->wakeExecutor();
}

// The receive thread never waits for room: the Data-Out that would give it back may be behind
// this command on the wire.
bool iScsiTask::takeBufferNow()
{
    if (!m_session->server()->dataBuffers().tryTake(m_session->bufferAccount(), m_bufferBytes))
        return false;
    // m_heldBytes is what the task owes the budget. dataTaken and releaseDataBuffer give back from
    // this count.
    m_heldBytes = m_bufferBytes;
    return true;
}

// A READ takes its buffer only once its connection's socket took most of what was read before,
// so a slow reader holds little; any command then waits its turn for the bounds.
bool iScsiTask::obtainBuffer()
{
    if (m_heldBytes == m_bufferBytes)
        return true;
    // A grant is turned into held bytes once: both flags are cleared, so releaseDataBuffer does
    // not treat the turn as still queued.
    if (m_bufferTurn.m_waiting) {
        if (!m_bufferTurn.m_granted)
            return false;
        m_bufferTurn.m_waiting = false;
        m_bufferTurn.m_granted = false;
        m_heldBytes = m_bufferBytes;
        return true;
    }
    iScsiConnection* connection = this->connection();
    // The read-ahead share comes before the budget, and m_aheadOn records that it was taken, so a
    // READ that then waits for the budget does not take it again on the next call.
    if (m_scsi.read && !m_aheadOn) {
        if (!connection || !connection->takeReadAhead(m_bufferBytes))
            return false;
        // The reference keeps this connection alive until releaseDataBuffer has returned the share
        // to it, even if the task has lost its connection by then.
        connection->addRef();
        m_aheadOn = connection;
        m_aheadBytes = m_bufferBytes;
    }
    // A staged first burst is part of the buffer: only the rest is asked for.
    uint32_t rest = m_bufferBytes - m_heldBytes;
    if (m_session->server()->dataBuffers().takeOrWait(m_bufferTurn, m_session->bufferAccount(), rest)) {
        m_heldBytes = m_bufferBytes;
        return true;
    }
    TASK_LOG(2, this, "Waiting for room for a data buffer of %u bytes.", m_bufferBytes);
    m_bufferTurn.m_waiting = true;
    return false;
}

// Tells whether resumeWithBuffer could get further now, without taking anything. An ended command
// counts as ready, because it has to be resumed to be ended. That test also covers a lost
// connection, so it must come before the last line uses the pointer.
bool iScsiTask::mayResume() const
{
    iScsiConnection* connection = this->connection();
    if (endedBeforeDevice() || m_heldBytes == m_bufferBytes || m_bufferTurn.m_granted)
        return true;
    return !m_bufferTurn.m_waiting && (!m_scsi.read || m_aheadOn || connection->hasReadAhead(m_bufferBytes));
}

// Has the target set up the request's data buffers. m_bufferPrepared is set whatever the outcome,
// since it says that the step was taken; a failure shows in m_sscStatus.
void iScsiTask::prepareBuffer()
{
    m_bufferPrepared = true;
    iScsiTarget* target = m_session->target();
    if (!target) {
        setCheckCondition(SenseIllegalRequest, AscLunNotSupported, 0);
        return;
    }
    target->prepare(*this);
    if (m_scsi.request.m_sscStatus != SSC_STATUS_PENDING)
        TASK_LOG_ALWAYS(this, "*ERROR* Command Prepare returned status (0x%X)!", m_scsi.request.m_sscStatus);
}

// What an initiator may send unasked is bounded by FirstBurstLength for each command of its
// window, so the stage needs no room of the bounds.
void iScsiTask::stageFirstBurst()
{
    // handleScsiCmd has just set sequenceEnd to the most that may come unasked, so the stage can
    // hold the whole unsolicited sequence.
    uint32_t length = m_scsi.sequenceEnd;
    if (!length)
        return;
    m_firstBurst.reserve(length, 0, 0);
    m_session->server()->dataBuffers().force(m_session->bufferAccount(), length);
    m_heldBytes = length;
    // The stage stands in as the request's one data buffer, so recvWriteData fills it just as it
    // fills a device's buffers.
    m_firstBurstEntry = {length, 0, m_firstBurst.data()};
    m_scsi.request.m_DataBuffers = {1, 0, &m_firstBurstEntry};
}

// Copies the staged data to the start of the buffers that prepareBuffer set up, so it must run
// after it. If preparing failed, nothing is copied but the stage is still freed. writeReceived
// stays, as the same bytes are merely moved.
void iScsiTask::moveFirstBurst()
{
    SscRequest& request = m_scsi.request;
    uint32_t staged = m_firstBurstEntry.Size;
    if (!staged)
        return;
    uint32_t received = m_scsi.writeReceived;
    if (request.m_sscStatus == SSC_STATUS_PENDING && received) {
        std::vector<iovec> bufs(request.m_DataBuffers.Count);
        ScatterResult scatter = scatterBuffers(request.m_DataBuffers, 0, received, bufs.data());
        const uint8_t* from = m_firstBurst.data();
        // With 100 bytes staged and two buffers of 60, the first copy takes 60 bytes and the
        // second 40.
        for (int i = 0; i < scatter.entries; ++i) {
            std::memcpy(bufs[size_t(i)].iov_base, from, bufs[size_t(i)].iov_len);
            from += bufs[size_t(i)].iov_len;
        }
    }
    m_firstBurst.free();
    m_firstBurstEntry = {};
}

// The executor goes on with a command that waited for its buffer: a READ to its device, a
// WRITE to the R2T for the rest of its data.
void iScsiTask::resumeWithBuffer()
{
    bool ended;
    {
        // The lock covers just this test. A command aborted later is still caught, since
        // enterDevice tests again before it goes to the device.
        CritSectionLock guard(m_session->lock());
        ended = endedBeforeDevice();
    }
    if (ended) {
        TASK_LOG(1, this, "CmdSN %u was aborted: it does not run.", m_cmdSn);
        endAborted();
        return;
    }
    // Without room the state is unchanged, and the next call goes on from the flags that
    // obtainBuffer left.
    if (!obtainBuffer())
        return;
    // The device's buffer takes the stage's place; the staged data is moved over below.
    if (m_firstBurstEntry.Size)
        m_scsi.request.m_DataBuffers = {};
    prepareBuffer();
    // A READ has nothing to receive and goes straight on. If preparing failed, execScsiCmd
    // completes it without using the device.
    if (!m_scsi.write) {
        execScsiCmd();
        return;
    }
    // The staged bytes must be in place before writeDataEnded, which may set the command to run.
    // It now finds the buffer prepared and does not park the task again.
    moveFirstBurst();
    writeDataEnded();
}

// Gives back whatever the task holds at this point: its turn in the queue, the stage, the
// read-ahead share and the budget bytes. Counters and flags are reset along the way, so a second
// call finds nothing to return.
void iScsiTask::releaseDataBuffer()
{
    DataBufferBudget& budget = m_session->server()->dataBuffers();
    // If leave reports true, the grant came before the turn could be withdrawn. The whole buffer
    // is then the task's and is released with the rest below.
    if (m_bufferTurn.m_waiting && budget.leave(m_bufferTurn))
        m_heldBytes = m_bufferBytes;
    m_bufferTurn.m_waiting = false;
    m_bufferTurn.m_granted = false;
    m_firstBurst.free();
    m_firstBurstEntry = {};
    if (iScsiConnection* connection = m_aheadOn) {
        m_aheadOn = nullptr;
        // m_aheadBytes is what dataTaken has not yet returned, so together they return the share
        // once.
        connection->readAheadSent(m_aheadBytes);
        connection->release();
    }
    m_aheadBytes = 0;
    m_dataTaken = 0;
    if (m_heldBytes) {
        budget.release(m_session->bufferAccount(), m_heldBytes);
        m_heldBytes = 0;
    }
    m_bufferPrepared = false;
    m_bufferBytes = 0;
}

// What a slow reader's socket took goes back as it goes, so it holds only what is still to go;
// in steps of some pages, since each step costs the process a flush of its page tables.
void iScsiTask::dataTaken(uint64_t gathered, bool dropPages)
{
    constexpr uint32_t StepBytes = 64 * 1024;
    uint32_t taken = m_scsi.dataIn.dataWithin(gathered);
    // Starting from 0, 50 KiB taken does nothing and 70 KiB gives back all 70; the next step then
    // comes at 134 KiB. A remainder smaller than a step waits for releaseDataBuffer.
    if (taken < m_dataTaken + StepBytes)
        return;
    uint32_t more = taken - m_dataTaken;
    m_dataTaken = taken;
    if (dropPages)
        dropSentData(taken);
    // Capped at what is still held, so the unsigned count cannot wrap below zero.
    if (uint32_t back = more < m_heldBytes ? more : m_heldBytes) {
        m_heldBytes -= back;
        m_session->server()->dataBuffers().release(m_session->bufferAccount(), back);
    }
    // obtainBuffer sets m_aheadOn and m_aheadBytes together and releaseDataBuffer clears both, so
    // a nonzero count means there is a connection to return it to.
    if (uint32_t back = more < m_aheadBytes ? more : m_aheadBytes) {
        m_aheadBytes -= back;
        m_aheadOn->readAheadSent(back);
    }
}

// Starts a command on the receive thread and returns how many bytes of its data segment were read.
// A command that fails its first checks is completed at once; otherwise the final bit decides
// between writeDataEnded and waiting for unsolicited Data-Out.
uint32_t iScsiTask::handleScsiCmd(const uint8_t* bhs)
{
    ASSERT(m_state == ISCSI_TASK_CREATED);
    startScsiCmd(bhs);
    SscRequest& request = m_scsi.request;
    iScsiTarget* target = m_session->target();
    if (m_scsi.read && m_scsi.write) {
        TASK_LOG_ALWAYS(this, "*ERROR* Bidirectional commands are not supported!");
        setCheckCondition(SenseIllegalRequest, AscInvalidOpcode, 0);
    } else if (!decodeRequestLun()) {
        TASK_LOG_ALWAYS(this, "*ERROR* Cannot decode LUN 0x%llx!", (unsigned long long)getBe64(m_lun));
        setCheckCondition(SenseIllegalRequest, AscLunNotSupported, 0);
    } else if (!target) {
        setCheckCondition(SenseIllegalRequest, AscLunNotSupported, 0);
    } else {
        // A READ takes its buffer at the executor, as its connection's socket takes the data.
        m_bufferBytes = target->bufferLength(request.m_transferLength);
        // A command without data needs no room and is prepared at once, as is a WRITE that finds
        // room. Otherwise m_bufferPrepared stays false, and writeDataEnded parks the task in
        // ISCSI_TASK_WAIT_4_BUFFER.
        if (!m_bufferBytes || (m_scsi.write && takeBufferNow()))
            prepareBuffer();
    }
    uint32_t length = pduDataLength(bhs);
    if (request.m_sscStatus != SSC_STATUS_PENDING) {
        TASK_LOG(1, this, "Command SscStatus (0x%X). Completing...", request.m_sscStatus);
        if (length)
            TASK_LOG(1, this, "Skipping data: %u bytes...", length);
        uint32_t skipped = skipPduData(bhs);
        // No data was moved, and dispatchCompleted takes its transfer counts from this field.
        request.m_transferLength = 0;
        // dispatchCompleted ends by releasing a session reference, so one is taken before it is
        // called.
        m_session->addRef();
        dispatchCompleted();
        return skipped;
    }
    // Immediate data and unsolicited Data-Out make one sequence from offset 0.
    uint32_t firstBurst = m_session->FirstBurstLength;
    // An expected write of 100 KiB with a FirstBurstLength of 64 KiB gives 64 KiB. For a READ this
    // is 0, so any immediate data with it fails the next test.
    m_scsi.sequenceEnd = m_scsi.expectedWrite < firstBurst ? m_scsi.expectedWrite : firstBurst;
    uint32_t read = 0;
    if (length > m_scsi.sequenceEnd) {
        TASK_LOG_ALWAYS(this, "*ERROR* %u bytes of immediate data, more than the %u the command may carry.", length,
                        m_scsi.sequenceEnd);
        // The command is marked failed but not completed yet: without the final bit more Data-Out
        // follows, which recvWriteData skips until the sequence ends.
        setCheckCondition(SenseAbortedCommand, AscWriteError, AscqIncorrectAmountOfData);
        read = skipPduData(bhs);
    } else {
        bool final = pduHeader<ScsiCommandBhs>(bhs).flags & PduFinalBit;
        // A stage is needed only when data comes unasked, either in this PDU or, with the final
        // bit clear, in Data-Out PDUs after it.
        if (m_scsi.write && !m_bufferPrepared && (length || !final))
            stageFirstBurst();
        if (length) {
            TASK_LOG(2, this, "Unsolicited data: %u bytes.", length);
            read = recvWriteData(length);
            if (read < length)
                return read;
        }
    }
    if (pduHeader<ScsiCommandBhs>(bhs).flags & PduFinalBit)
        writeDataEnded();
    else
        setStateLocked(ISCSI_TASK_WAIT_4_UNSOLICITED);
    return read;
}

// Takes one Data-Out for a WRITE that waits for data, solicited or not, and returns the bytes
// read. The task stays in its waiting state until the final bit ends the sequence.
uint32_t iScsiTask::handleDataOut(const uint8_t* bhs)
{
    uint32_t state = m_state;
    bool waiting = state == ISCSI_TASK_WAIT_4_UNSOLICITED || state == ISCSI_TASK_WAIT_4_SOLICITED;
    ASSERT(waiting);
    if (!waiting)
        return 0;
    const DataOutBhs& dataOut = pduHeader<DataOutBhs>(bhs);
    uint32_t length = dataOut.dataSegmentLength;
    uint32_t offset = dataOut.bufferOffset;
    bool final = dataOut.flags & PduFinalBit;
    TASK_LOG(2, this, "%s data: offset %u, length %u bytes, DataSN %u.",
             state == ISCSI_TASK_WAIT_4_UNSOLICITED ? "Unsolicited" : "Solicited", offset, length,
             dataOut.dataSn.get());
    // The order is checked just while the command can still succeed. After the first bad PDU,
    // later ones are skipped by recvWriteData instead of each getting a Reject.
    if (m_scsi.request.m_sscStatus == SSC_STATUS_PENDING && !continuesSequence(offset, length)) {
        TASK_LOG_ALWAYS(this, "*ERROR* Data-Out at offset %u, %u bytes: expected offset %u, at most up to %u.",
                        offset, length, m_scsi.writeReceived, m_scsi.sequenceEnd);
        uint32_t skipped = skipPduData(bhs);
        rejectDataOut(bhs, state, final);
        return skipped;
    }
    uint32_t read = recvWriteData(length);
    if (read < length)
        return read;
    if (final)
        writeDataEnded();
    return read;
}

// The target offers DataPDUInOrder=Yes and the key's result is the OR of both sides, so every
// PDU must start where the last one ended and stay within its sequence.
bool iScsiTask::continuesSequence(uint32_t offset, uint32_t length) const
{
    // The first test makes offset equal to writeReceived, which does not pass sequenceEnd, so the
    // subtraction cannot wrap, whereas offset + length could. With 8192 bytes received and an end
    // of 65536, a PDU at 8192 may carry up to 57344 bytes.
    return offset == m_scsi.writeReceived && length <= m_scsi.sequenceEnd - offset;
}

// The task fails, skips the rest of its data and answers once the initiator ends the sequence.
void iScsiTask::rejectDataOut(const uint8_t* bhs, uint32_t state, bool final)
{
    setCheckCondition(SenseAbortedCommand, AscDataPhaseError, AscqDataOffsetError);
    // Sending the Reject replaces the waiting state, so that state and the final bit are kept for
    // dataRejectSent.
    m_scsi.rejectedState = state;
    m_scsi.rejectedFinal = final;
    // If no Reject can be built, the task goes on as though it had been sent.
    if (!buildReject(bhs, RejectInvalidPduField)) {
        dataRejectSent();
        return;
    }
    setStateLocked(ISCSI_TASK_SEND_DATA_REJECT);
}

// Picks the command up after its Reject. If the sequence is still open the task goes back to the
// state it waited in; otherwise writeDataEnded completes it as failed.
void iScsiTask::dataRejectSent()
{
    m_outLength = 0;
    {
        // The guard ends with this block, before writeDataEnded, which goes on to take the same
        // lock in dispatchCompleted.
        CritSectionLock guard(m_session->lock());
        // Aborted while its Reject was on the wire: nothing more comes for it.
        if (!connection() || m_abortRequested) {
            endAborted();
            return;
        }
        if (!m_scsi.rejectedFinal) {
            setState(m_scsi.rejectedState);
            return;
        }
    }
    writeDataEnded();
}

// The end of a burst: ask for the rest, or execute with all data in.
void iScsiTask::writeDataEnded()
{
    if (m_scsi.request.m_sscStatus != SSC_STATUS_PENDING) {
        TASK_LOG(1, this, "Write data ended for a failed command: completing...");
        m_session->addRef();
        dispatchCompleted();
        return;
    }
    // This comes before the R2T: data must not be asked for until the device's buffers are there
    // to take it. The executor calls writeDataEnded again once they are.
    if (!m_bufferPrepared) {
        setStateLocked(ISCSI_TASK_WAIT_4_BUFFER);
        return;
    }
    if (m_scsi.write && m_scsi.writeReceived < m_scsi.expectedWrite) {
        prepareR2T();
        setStateLocked(ISCSI_TASK_SEND_R2T);
        return;
    }
    if (m_scsi.expectedWrite || m_scsi.writeReceived)
        TASK_LOG(2, this, "Write data: expected %u bytes, received %u bytes.", m_scsi.expectedWrite,
                 m_scsi.writeReceived);
    setStateLocked(ISCSI_TASK_EXEC_SCSI);
}

// The next `n` bytes of the transfer go to their place in the request's buffers; what lies
// beyond the buffers, or comes for a failed command, is skipped.
uint32_t iScsiTask::recvWriteData(uint32_t n)
{
    iScsiConnection* connection = this->connection();
    SscRequest& request = m_scsi.request;
    bool placing = m_scsi.write && request.m_DataBuffers.Count && request.m_sscStatus == SSC_STATUS_PENDING;
    if (!placing)
        TASK_LOG(1, this, "No data buffer allocated or wrong task state.");
    uint32_t placed = 0;
    if (placing && n) {
        std::vector<iovec>& bufs = m_writeBufs;
        // The vector is kept by the task and only grows here, which saves an allocation for each
        // PDU.
        if (bufs.size() < request.m_DataBuffers.Count)
            bufs.resize(request.m_DataBuffers.Count);
        ScatterResult scatter = scatterBuffers(request.m_DataBuffers, m_scsi.writeReceived, n, bufs.data());
        for (int i = 0; i < scatter.entries; ++i)
            TASK_LOG(3, this, "WSABUF[%d]: %d bytes.", i, int(bufs[i].iov_len));
        TASK_LOG(3, this, "Receiving %d bytes...", int(scatter.bytes));
        if (scatter.bytes)
            placed = connection->recvDataBuf(bufs.data(), scatter.entries);
        // On a short read the count goes back without writeReceived moving on.
        if (placed < scatter.bytes)
            return placed;
    }
    uint32_t read = placed;
    if (placed < n) {
        TASK_LOG_ALWAYS(this, "*ERROR* Skipping %d bytes.", int(n - placed));
        read += connection->skipData(n - placed);
    }
    // Skipped bytes count as well as placed ones, so writeReceived remains the offset at which the
    // next PDU has to start.
    if (read == n)
        m_scsi.writeReceived += n;
    return read;
}

// Asks for the next part of the write, at most MaxBurstLength. With 1 MiB expected, 64 KiB
// received and a maximum of 256 KiB, successive R2Ts ask for 256, 256, 256 and 192 KiB.
void iScsiTask::prepareR2T()
{
    uint32_t wanted = m_scsi.expectedWrite - m_scsi.writeReceived;
    uint32_t length = wanted < m_session->MaxBurstLength ? wanted : m_session->MaxBurstLength;
    std::memset(m_rsp, 0, sizeof m_rsp);
    R2TBhs& r2t = pduHeader<R2TBhs>(m_rsp);
    r2t.opcode = OpR2T;
    r2t.flags = PduFinalBit;
    std::memcpy(r2t.lun, m_lun, sizeof r2t.lun);
    r2t.itt = m_itt;
    r2t.ttt = m_ttt;
    r2t.r2tSn = m_scsi.r2tSn++;
    r2t.bufferOffset = m_scsi.writeReceived;
    r2t.desiredDataTransferLength = length;
    // Opens the next sequence: continuesSequence holds the Data-Out PDUs that answer this R2T to
    // that end.
    m_scsi.sequenceEnd = m_scsi.writeReceived + length;
    m_outLength = 0;
    // An R2T does not use up a StatSN; only a status does.
    m_statSnInc = 0;
    TASK_LOG(2, this, "R2T: offset %u, transfer length %u bytes, R2TSN %u.", m_scsi.writeReceived, length,
             m_scsi.r2tSn - 1);
}

// True when a command that has not reached its device must not go there: it was aborted, its
// connection is gone, or the session's tasks were ended.
bool iScsiTask::endedBeforeDevice() const
{
    return m_abortRequested || !connection() || m_session->tasksEnded();
}

// A command that comes after the end of other commands still at this target's device waits
// for those to its blocks to leave it, so that none of them lands after this one.
bool iScsiTask::enterDevice()
{
    iScsiTarget* target = m_session->target();
    const ScsiBlockRange blocks = ScsiBlockRange::ofCommand(m_scsi.request.m_cdb);
    for (;;) {
        {
            // Both tests and the move to ISCSI_TASK_AT_DEVICE share one hold of the lock, so
            // abortTask finds the command either short of its device or at it.
            CritSectionLock guard(m_session->lock());
            if (endedBeforeDevice())
                return false;
            // Without a target there is nothing to wait for; execScsiCmd then answers with a check
            // condition.
            if (!target || !target->endedAtDevice().holdsBack(blocks)) {
                setState(ISCSI_TASK_AT_DEVICE);
                return true;
            }
        }
        TASK_LOG(2, this, "CmdSN %u waits for commands of an ended nexus to leave its blocks.", m_cmdSn);
        // The wait runs without the session's lock, so the command can be aborted meanwhile; the
        // next round sees it.
        target->endedAtDevice().waitFor(blocks, EndedNexusWaitMs);
    }
}

// Runs a command at its target. dispatch returns true if the command finished during the call;
// otherwise its completion comes later.
void iScsiTask::execScsiCmd()
{
    SscRequest& request = m_scsi.request;
    if (!enterDevice()) {
        TASK_LOG(1, this, "CmdSN %u was aborted: it does not run.", m_cmdSn);
        endAborted();
        return;
    }
    // Keeps the session alive until dispatchCompleted releases it. It is taken after enterDevice
    // because an aborted command has no completion to give it back.
    m_session->addRef();
    if (request.m_sscStatus != SSC_STATUS_PENDING) {
        TASK_LOG_ALWAYS(this, "*ERROR* Exec: Incoming Command SscStatus (0x%X) != SSC_STATUS_PENDING!",
                        request.m_sscStatus);
        dispatchCompleted();
        return;
    }
    TASK_LOG(2, this, "CmdSN %u starting (%d tasks)...", m_cmdSn, m_session->tasks().inUse());
    iScsiTarget* target = m_session->target();
    if (!target) {
        setCheckCondition(SenseIllegalRequest, AscLunNotSupported, 0);
        dispatchCompleted();
        return;
    }
    bool completedHere;
    try {
        completedHere = target->dispatch(*this);
    } catch (...) {
        // The completion that gives the session's reference back will not come; the execute
        // thread's guard handles the exception.
        m_session->release();
        throw;
    }
    // On false the completion may already have run elsewhere, so the task is not touched after
    // this.
    if (completedHere)
        dispatchCompleted();
}

// Turns the finished request into what the response needs: status, sense, transfer counts and the
// Data-In layout. The caller must have taken a session reference, which is released at the end.
void iScsiTask::dispatchCompleted()
{
    TASK_LOG(2, this, "CmdSN %u completed (%d tasks)...", m_cmdSn, m_session->tasks().inUse());
    SscRequest& request = m_scsi.request;
    m_scsi.status = request.m_scsiStatus;
    m_scsi.senseLength = 0;
    if (m_scsi.status == ScsiStatusCheckCondition) {
        if (!(request.m_sscStatus & SSC_STATUS_SENSE_VALID))
            TASK_LOG(3, this, "AutoSense not returned for failed request CmdSN %u!", m_cmdSn);
        uint32_t length = request.m_senseLength;
        if (!length)
            TASK_LOG(1, this, "Zero Sense for failed request CmdSN %u!", m_cmdSn);
        // The length comes from the device's side, so it is cut to the size of the sense buffer.
        if (length > uint32_t(SscSenseCapacity)) {
            TASK_LOG_ALWAYS(this, "Returned sense length (%u) > max sense (%u)!", length, unsigned(SscSenseCapacity));
            length = SscSenseCapacity;
        }
        m_scsi.senseLength = uint16_t(length);
        // On the wire the sense data follows its own length in two big-endian bytes: 18 bytes of
        // sense give 00 12.
        putBe16(m_scsi.senseSegment, m_scsi.senseLength);
    }
    uint32_t transferred = request.m_transferLength;
    // From here on writeReceived is what the device reports as transferred, no longer what came
    // over the wire.
    m_scsi.writeReceived = m_scsi.write ? transferred : 0;
    m_scsi.readDone = m_scsi.write ? 0 : transferred;
    m_scsi.overflow = request.m_overflowLength;
    iScsiConnection* connection = this->connection();
    if (m_scsi.read && m_scsi.readDone && connection) {
        // Never more than the initiator expects: an overflow is only counted.
        uint32_t send = m_scsi.readDone < m_scsi.expectedRead ? m_scsi.readDone : m_scsi.expectedRead;
        m_scsi.dataIn = DataInLayout(request.m_DataBuffers, send, connection->maxRecvDataSegmentLength(),
                                     m_session->MaxBurstLength);
        // If the buffers hold less than the device reported, the count falls to what can really be
        // sent.
        if (m_scsi.dataIn.length() < send)
            m_scsi.readDone = m_scsi.dataIn.length();
    }
    // Once the state is set and the lock is free, another thread may send the response and finish
    // the task, so the session is kept in a local and the task is not used again.
    iScsiSession* session = m_session;
    {
        CritSectionLock guard(session->lock());
        // Leaving the device and the new state are seen together by whoever takes the lock.
        leaveDevice();
        setState(ISCSI_TASK_SEND_SCSI_RSP);
    }
    // This may be the last reference, and the lock belongs to the session, so the guard has to be
    // gone first.
    session->release();
}
