/*
 * Carries one iSCSI exchange from its request PDU to the last byte of its response. The mask bits
 * of a state say who goes on: receive states set the receive event, execute states wake the
 * session's execute thread, and send states pass the task to its connection. handlePdu takes
 * requests in, execute runs queued work, sendBufsCount and sendFillBufs describe the response, and
 * sendComplete picks the next state once it is written. Aborts and the end of a connection or
 * session cut in between these steps, which is why state changes and their checks belong under the
 * session lock.
 */
#include "iScsiTask.h"

#include <cstring>

#include "EngineLog.h"
#include "iScsiParams.h"
#include "iScsiConnection.h"
#include "EngineLink.h"
#include "ScsiBlockRange.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"

iScsiTask::iScsiTask(iScsiSession* session) : m_bufferTurn(session), m_session(session) {}

iScsiTask::~iScsiTask()
{
    // The target's list was given this task's address, so the entry has to go before the object
    // does.
    leaveDevice();
    releaseDataBuffer();
}

void iScsiTask::reset(uint32_t cmdSn, bool immediate, uint32_t itt, uint32_t serial)
{
    m_cmdSn = cmdSn;
    m_immediate = immediate;
    m_itt = itt;
    m_serial = serial;
    // Stored directly: no thread is woken and the receive event stays as it was. The connection is
    // not touched either; setConnection changes that.
    m_state = ISCSI_TASK_CREATED;
    std::memset(m_rsp, 0, sizeof m_rsp);
    std::memset(m_lun, 0, sizeof m_lun);
    m_statSnInc = 0;
    m_ttt = 0;
    m_outLength = 0;
    m_inLength = 0;
    m_logoutResponse = 0;
    m_abortRequested = false;
    m_leader = false;
    m_params.reset();
    m_chap.reset();
    m_statusClass = 0;
    m_statusDetail = 0;
    m_loginCounter = 0;
    m_authStage = 0;
    m_noAuthRequired = true;
    m_bound = false;
    m_expectedCsg = 0;
    m_firstLogin = true;
    m_requestCsg = 0;
    m_readData.free();
    m_writeData.free();
    releaseDataBuffer();
    releaseDeviceHold();
    m_scsi.reset();
    setBufferFromTarget(false);
}

void iScsiTask::enterState(uint32_t state)
{
    // The state is stored before the event is set, so a thread woken by the event already finds
    // the new state.
    m_state = state;
    TASK_LOG(3, this, "setState 0x%x.", state);
    if (state & TaskReceiveMask)
        m_receive.set();
    else
        m_receive.reset();
}

void iScsiTask::setState(uint32_t state)
{
    enterState(state);
    if (state & TaskExecMask) {
        m_session->wakeExecutor();
        return;
    }
    if (!(state & TaskSendMask))
        return;
    if (iScsiConnection* connection = this->connection()) {
        // Inside a pass of the execute thread a SCSI response can wait for the end of the pass and
        // be written there. deferSend refuses outside a pass, for a second connection or beyond
        // its byte limit, and then the sender is woken as for other responses.
        if (state != ISCSI_TASK_SEND_SCSI_RSP || !m_session->deferSend(connection, responseDataLength()))
            connection->wakeSender();
        return;
    }
    LOG_PEER(1, LogTask, "Session [%x]. An aborted task completed.", m_session->id());
    // With no connection there is nothing to write, so the task moves on as if the response had
    // been sent. The steps below take the session lock that the caller may already hold, so that
    // lock must be re-entrant.
    sendComplete();
}

void iScsiTask::endAbortedWait()
{
    uint32_t state = m_state;
    // A lost connection counts as an abort, since no more Data-Out can come over it.
    bool aborted = !connection() || m_abortRequested;
    if (aborted && (state == ISCSI_TASK_WAIT_4_UNSOLICITED || state == ISCSI_TASK_WAIT_4_SOLICITED))
        endAborted();
}

bool iScsiTask::abortBeforeDevice()
{
    if (!stopBeforeDevice())
        return false;
    TASK_LOG(1, this, "CmdSn %u, ITT 0x%x - aborted before it reached its device.", m_cmdSn, m_itt);
    return true;
}

// A task waiting for Data-Out ends now; one whose R2T or Reject is on its way ends when that
// is sent, and one queued for execution when the execute thread reaches it.
bool iScsiTask::stopBeforeDevice()
{
    switch (m_state.load()) {
    case ISCSI_TASK_WAIT_4_UNSOLICITED:
    case ISCSI_TASK_WAIT_4_SOLICITED:
    case ISCSI_TASK_SEND_R2T:
    case ISCSI_TASK_SEND_DATA_REJECT:
    case ISCSI_TASK_EXEC_SCSI:
    case ISCSI_TASK_WAIT_4_BUFFER:
        break;
    default:
        return false;
    }
    if (m_abortRequested || !connection())
        return false;
    // Set before endAbortedWait, which tests the flag and would otherwise leave the waiting task
    // alone.
    m_abortRequested = true;
    endAbortedWait();
    // The state is read again because endAbortedWait may have ended the task. A queued one is
    // picked by the session's next pass even if its CmdSN lies beyond the window.
    if (m_state == ISCSI_TASK_EXEC_SCSI || m_state == ISCSI_TASK_WAIT_4_BUFFER)
        m_session->wakeExecutor();
    return true;
}

// A task that waits for its data belongs to the receive thread, which would fill it: only that
// thread ends it; a task that never gets its data never runs anyway.
void iScsiTask::endWithNexus()
{
    if (m_state == ISCSI_TASK_AT_DEVICE) {
        holdBackTarget();
        return;
    }
    iScsiConnection* connection = this->connection();
    if (connection && connection->isRecvThread())
        stopBeforeDevice();
}

void iScsiTask::holdBackTarget()
{
    iScsiTarget* target = m_session->target();
    // Both the connection's end and the session's end can get here for the same task; a second
    // hold would take a reference that leaveDevice gives back just once.
    if (m_heldBack || !target)
        return;
    const ScsiBlockRange blocks = ScsiBlockRange::ofCommand(m_scsi.request.m_cdb);
    if (blocks.empty()) {
        TASK_LOG(2, this, "CmdSN %u is at its device as its nexus ends; it touches no block.", m_cmdSn);
        return;
    }
    // The reference keeps the target until leaveDevice, even if the session changes its target
    // meanwhile.
    target->addRef();
    size_t held = target->endedAtDevice().hold(this, blocks);
    m_heldBack = target;
    TASK_LOG(2, this, "CmdSN %u is at its device as its nexus ends: later commands to its blocks wait (%zu held).",
             m_cmdSn, held);
}

void iScsiTask::leaveDevice()
{
    iScsiTarget* target = m_heldBack;
    if (!target)
        return;
    // Clearing the pointer makes a repeated call do nothing. The release comes last, as it may be
    // the target's final reference.
    m_heldBack = nullptr;
    target->endedAtDevice().leave(this);
    target->release();
}

bool iScsiTask::abortableAtDevice() const
{
    // A command that both reads and writes gives false, because its write part may already have
    // changed blocks.
    return m_state == ISCSI_TASK_AT_DEVICE && m_scsi.read && !m_scsi.write;
}

void iScsiTask::endAborted()
{
    scsiRspSent();
    // The send thread's next pass gives the task back to the pool.
    if (iScsiConnection* connection = this->connection())
        connection->wakeSender();
}

// The execute thread is woken after the lock is left: woken under it, it would wait for it at once.
void iScsiTask::setStateLocked(uint32_t state)
{
    if (!(state & TaskExecMask)) {
        CritSectionLock guard(m_session->lock());
        setState(state);
        return;
    }
    {
        CritSectionLock guard(m_session->lock());
        enterState(state);
    }
    m_session->wakeExecutor();
}

void iScsiTask::setConnection(iScsiConnection* connection)
{
    if (connection == this->connection())
        return;
    // The new reference is taken before the swap and the old one dropped after it, so the pointer
    // refers to a connection this task holds. Null just detaches.
    if (connection)
        connection->addRef();
    iScsiConnection* old = m_connection.exchange(connection);
    if (old)
        old->release();
}

void iScsiTask::execute()
{
    FUNC_TRACE("iScsiTask::execute");
    // An abort only flags a queued task and leaves its execute state, so the task still reaches
    // its handler here and ends there.
    switch (m_state.load()) {
    case ISCSI_TASK_EXEC_LOGOUT:
        execLogoutReq();
        break;
    case ISCSI_TASK_EXEC_SCSI:
        execScsiCmd();
        break;
    case ISCSI_TASK_WAIT_4_BUFFER:
        resumeWithBuffer();
        break;
    case ISCSI_TASK_EXEC_LOGIN:
        execLoginReq();
        break;
    default:
        ASSERT(0);
        break;
    }
}

void iScsiTask::setStatusFields()
{
    ResponseBhs& rsp = pduHeader<ResponseBhs>(m_rsp);
    rsp.dataSegmentLength = m_outLength;
    iScsiConnection* connection = this->connection();
    // Numbered while the send is being prepared, not when the response is built, so StatSN follows
    // the order of sending.
    rsp.statSn = connection ? connection->takeStatSn(m_statSnInc) : 0;
    rsp.expCmdSn = m_session->tasks().expCmdSn();
    rsp.maxCmdSn = m_session->tasks().maxCmdSn();
}

iovec* iScsiTask::addHeaderBufs(iovec* bufs)
{
    *bufs++ = {m_rsp, BhsLength};
    if (m_outLength) {
        *bufs++ = {m_readData.data(), m_outLength};
        // iovec has no const base pointer, hence the cast; sending only reads the padding.
        if (uint32_t pad = padLength(m_outLength))
            *bufs++ = {const_cast<uint8_t*>(PduZeroPadding), pad};
    }
    return bufs;
}

bool iScsiTask::reserveAnswer(uint32_t size)
{
    return m_readData.reserve(size, AnswerHeadroom, 0);
}

void iScsiTask::startResponse(uint8_t opcode, const uint8_t* bhs)
{
    // A login task answers several times, so the previous header must not show through. bhs is
    // read afterwards and must not point into m_rsp.
    std::memset(m_rsp, 0, sizeof m_rsp);
    ResponseBhs& rsp = pduHeader<ResponseBhs>(m_rsp);
    rsp.opcode = opcode;
    rsp.flags = PduFinalBit;
    rsp.itt = pduHeader<RequestBhs>(bhs).itt;
    m_statSnInc = 1;
}

void iScsiTask::handlePdu(const uint8_t* bhs)
{
    FUNC_TRACE("iScsiTask::handlePdu");
    iScsiConnection* connection = this->connection();
    if (!connection)
        return;
    uint32_t read = 0;
    switch (connection->stateValue()) {
    case iScsiConnection::XPT_UP:
        ASSERT(m_state == ISCSI_TASK_CREATED);
        read = handleFirstLoginReq(bhs);
        break;
    case iScsiConnection::IN_LOGIN:
        // A Login Request under an ITT of its own makes a new task, which handleLoginReq drops.
        ASSERT(m_state == ISCSI_TASK_IN_LOGIN || m_state == ISCSI_TASK_CREATED);
        read = handleLoginReq(bhs);
        break;
    case iScsiConnection::LIN:
    case iScsiConnection::LOGOUT_REQUESTED:
        read = routeFullFeature(bhs);
        break;
    default:
        break;
    }
    uint32_t padded = pduPaddedDataLength(bhs);
    // Skipping the rest keeps the stream at the next header: with 10 data bytes padded to 12 and
    // 10 read, 2 are skipped. After a connection error nothing more is read.
    if (read < padded && connection->lastError() == 0)
        connection->skipData(padded - read);
}

uint32_t iScsiTask::skipPduData(const uint8_t* bhs, uint32_t read)
{
    iScsiConnection* connection = this->connection();
    uint32_t padded = pduPaddedDataLength(bhs);
    if (!connection || read >= padded)
        return read;
    // The skipped bytes are part of the result, so handlePdu does not skip them a second time.
    return read + connection->skipData(padded - read);
}

int iScsiTask::sendBufsCount() const
{
    uint32_t state = m_state;
    if (state == ISCSI_TASK_SEND_SCSI_RSP)
        return dataInBufsCount() + 2 + (m_scsi.senseLength ? 2 : 0);
    if (!(state & TaskSendMask))
        return 0;
    // Mirrors addHeaderBufs and must change with it: 5 bytes of data need 3 of padding, giving 1 +
    // 1 + 1 = 3 entries, while 8 bytes give 2 and none gives 1.
    return 1 + (m_outLength ? 1 : 0) + (padLength(m_outLength) ? 1 : 0);
}

iovec* iScsiTask::sendFillBufs(iovec* bufs)
{
    uint32_t state = m_state;
    if (state == ISCSI_TASK_SEND_SCSI_RSP)
        return sendScsiRsp(bufs);
    if (!(state & TaskSendMask))
        return bufs;
    ASSERT(m_statSnInc <= 1);
    // A Login Response goes out with the fields already in its header; filling them here would
    // overwrite them.
    if (state != ISCSI_TASK_SEND_LOGIN_RSP)
        setStatusFields();
    const ResponseBhs& rsp = pduHeader<ResponseBhs>(m_rsp);
    TASK_LOG(2, this, "<< PDU: OpCode 0x%x, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", rsp.opcode & 0x3F,
             rsp.statSn.get(), rsp.expCmdSn.get(), rsp.maxCmdSn.get());
    return addHeaderBufs(bufs);
}

void iScsiTask::sendComplete()
{
    switch (m_state.load()) {
    case ISCSI_TASK_SEND_R2T: {
        // One lock covers the new state and the check: an abort that came during the send is seen
        // by endAbortedWait, and a later one finds the task waiting.
        CritSectionLock guard(m_session->lock());
        setState(ISCSI_TASK_WAIT_4_SOLICITED);
        endAbortedWait();
        break;
    }
    case ISCSI_TASK_SEND_DATA_REJECT:
        dataRejectSent();
        break;
    case ISCSI_TASK_SEND_SCSI_RSP:
        scsiRspSent();
        break;
    case ISCSI_TASK_SEND_NOP_IN:
    case ISCSI_TASK_SEND_TMF_RSP:
    case ISCSI_TASK_SEND_REJECT:
        m_readData.free();
        m_outLength = 0;
        // Last, because a finished task may go back to the pool and be reused.
        setStateLocked(ISCSI_TASK_DONE);
        break;
    case ISCSI_TASK_SEND_TEXT_RSP:
        m_readData.free();
        m_writeData.free();
        m_outLength = 0;
        setStateLocked(ISCSI_TASK_DONE);
        break;
    case ISCSI_TASK_SEND_LOGIN_RSP:
        loginSendComplete();
        break;
    case ISCSI_TASK_SEND_LOGOUT_RSP: {
        CritSectionLock guard(m_session->lock());
        // The connection changes state only after the answer is written, so the initiator gets it
        // first; response code 0 accepts the logout.
        if (iScsiConnection* connection = this->connection())
            connection->doTransition(m_logoutResponse == 0 ? iScsiConnection::LOGOUT_ACCEPT
                                                           : iScsiConnection::LOGOUT_REJECT);
        m_readData.free();
        m_writeData.free();
        m_outLength = 0;
        setState(ISCSI_TASK_DONE);
        break;
    }
    default:
        // A state without a send step is logged and left unchanged.
        TASK_LOG_ALWAYS(this, "*** Task state = (0x%x)!", m_state.load());
        break;
    }
}

void iScsiTask::dump()
{
    TASK_LOG(1, this, "state 0x%x, immediate %d, ITT 0x%x, CmdSn %u, TTT 0x%x", m_state.load(), int(m_immediate),
             m_itt, m_cmdSn, m_ttt);
    dumpScsi();
}
