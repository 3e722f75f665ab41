/*
 * Answers the requests of a session's full feature phase that are not SCSI commands, and passes
 * SCSI commands and their data on. routeFullFeature checks a header against the session's kind and
 * the receive limit, then calls one handler. A handler reads the data segment it needs from the
 * connection, builds the response header in m_rsp and any answer data in m_readData, and sets the
 * state that says what is sent or run next. Its return value is the number of data bytes it read.
 * In this code setState is called with the session's lock held, setStateLocked without it.
 */
#include <cstring>

#include "EngineLog.h"
#include "iScsiConnection.h"
#include "EngineLink.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"
#include "iScsiTask.h"

namespace {

constexpr uint8_t RejectProtocolError = 4;
constexpr uint8_t RejectNotSupported = 5;
constexpr uint8_t TmfFunctionComplete = 0;
constexpr uint8_t TmfTaskDoesNotExist = 1;
constexpr uint8_t TmfNotSupported = 5;
// The key has 11 characters and one separator follows it, so the value starts at offset 12.
constexpr uint32_t SendTargetsKeyLength = 11;
constexpr uint32_t SendTargetsValueOffset = 12;

// In a discovery session any opcode not listed here makes routeFullFeature shut the connection
// down instead of sending a Reject.
bool allowedInDiscovery(uint8_t opcode)
{
    return opcode == OpNopOut || opcode == OpTextReq || opcode == OpLogoutReq;
}

}

// The order of the checks matters. The discovery test comes first, so it covers Data-Out too;
// Data-Out then leaves before the length check, which would answer it with a Reject.
uint32_t iScsiTask::routeFullFeature(const uint8_t* bhs)
{
    uint8_t opcode = pduOpcode(bhs);
    iScsiConnection* connection = this->connection();
    if (m_session->isDiscovery() && !allowedInDiscovery(opcode)) {
        TASK_LOG_ALWAYS(this, "Got opcode 0x%02x but only text requests allowed during discovery session.", opcode);
        // The shutdown and the state change happen under one guard, so whoever takes the lock next
        // finds the task already done.
        CritSectionLock guard(m_session->lock());
        connection->shutdown();
        setState(ISCSI_TASK_DONE);
        return 0;
    }
    // Data-Out continues a write task: its data goes into the device's buffers, never a Reject.
    if (opcode == OpDataOut)
        return handleDataOut(bhs);
    // Text data is bounded by the size of the answer buffer, other requests by what the connection
    // accepts. A segment of exactly the limit still passes.
    uint32_t limit = opcode == OpTextReq ? AnswerBufferSize : connection->recvLimit();
    if (pduDataLength(bhs) > limit) {
        TASK_LOG_ALWAYS(this, "Data segment of %u bytes exceeds %u: rejected.", pduDataLength(bhs), limit);
        return handleUnknown(bhs, RejectProtocolError);
    }
    switch (opcode) {
    case OpNopOut:
        return handleNopOut(bhs);
    case OpScsiCmd:
        return handleScsiCmd(bhs);
    case OpTaskMgmtReq:
        return handleTaskMgmtCmd(bhs);
    case OpLoginReq:
        TASK_LOG_ALWAYS(this, "A login PDU recevied during full feature phase.");
        return handleUnknown(bhs, RejectProtocolError);
    case OpTextReq:
        return handleTextReq(bhs);
    case OpLogoutReq:
        return handleLogoutReq(bhs);
    case OpSnackReq:
        return handleSnack(bhs);
    default:
        TASK_LOG_ALWAYS(this, "An unknown PDU (0x%02x) recevied.", opcode);
        return handleUnknown(bhs, RejectNotSupported);
    }
}

// Sends the ping data back: it is read into m_readData, and m_outLength says how much of it the
// NOP-In carries. With 10000 bytes of data and a maximum of 8192, keep and the echoed length are
// both 8192.
uint32_t iScsiTask::handleNopOut(const uint8_t* bhs)
{
    ASSERT(m_state == ISCSI_TASK_CREATED);
    startResponse(OpNopIn, bhs);
    pduHeader<NopInBhs>(m_rsp).ttt = ReservedTag;
    // The reserved tag marks a NOP-Out that wants no answer, so the prepared NOP-In is not sent.
    if (m_itt == ReservedTag) {
        setStateLocked(ISCSI_TASK_DONE);
        return 0;
    }
    iScsiConnection* connection = this->connection();
    uint32_t length = pduDataLength(bhs);
    uint32_t keep = length < connection->maxRecvDataSegmentLength() ? length : connection->maxRecvDataSegmentLength();
    uint32_t read = 0;
    if (keep) {
        if (!reserveAnswer(keep)) {
            setStateLocked(ISCSI_TASK_DONE);
            return 0;
        }
        read = connection->recvData(m_readData.data(), keep);
        // After a short read the state stays as it is, so no partial echo goes out; the caller
        // sees the smaller count.
        if (read < keep)
            return read;
    }
    m_outLength = keep;
    setStateLocked(ISCSI_TASK_SEND_NOP_IN);
    return read;
}

// Reads the whole segment with its padding, since the pad bytes are on the wire too, but parses
// just the unpadded length: 13 bytes of text are read as 16. A text that does not begin with
// SendTargets gets an empty response.
uint32_t iScsiTask::handleTextReq(const uint8_t* bhs)
{
    ASSERT(m_state == ISCSI_TASK_CREATED);
    iScsiConnection* connection = this->connection();
    uint32_t length = pduDataLength(bhs);
    uint32_t padded = pduPaddedDataLength(bhs);
    // Without data one byte is still reserved, so a size of zero is not asked for.
    if (!reserveAnswer(AnswerBufferSize) || !m_writeData.reserve(padded ? padded : 1, 0, 0))
        return 0;
    uint32_t read = connection->recvData(m_writeData.data(), padded);
    if (read < padded)
        return read;
    m_inLength = length;
    startResponse(OpTextRsp, bhs);
    pduHeader<TextResponseBhs>(m_rsp).ttt = ReservedTag;
    m_outLength = 0;
    const char* text = reinterpret_cast<const char*>(m_writeData.data());
    // The length test keeps both the comparison and the subtraction below in range. At exactly 12
    // bytes the value is empty.
    if (length >= SendTargetsValueOffset && std::memcmp(text, "SendTargets", SendTargetsKeyLength) == 0) {
        const char* value = text + SendTargetsValueOffset;
        String wanted;
        // The value need not end in a null, so the rest of the segment bounds the search: of a
        // 40-byte text at most 28 characters are taken.
        wanted.assign(value, int(strnlen(value, length - SendTargetsValueOffset)));
        EngineLink* server = m_session->server();
        // The server's lock is held while the list is written. The bound passed is the size
        // reserved for m_readData above.
        CritSectionLock guard(server->lock());
        m_outLength = uint32_t(server->sendTargets(m_session, wanted, m_readData.data(), int(AnswerBufferSize)));
    }
    setStateLocked(ISCSI_TASK_SEND_TEXT_RSP);
    return read;
}

// Decides the result and keeps it in m_logoutResponse; execLogoutReq later writes it into the
// response. Reason 0 closes the session, reason 1 one connection, which must be the one the
// request came on.
uint32_t iScsiTask::handleLogoutReq(const uint8_t* bhs)
{
    ASSERT(m_state == ISCSI_TASK_CREATED);
    const LogoutRequestBhs& req = pduHeader<LogoutRequestBhs>(bhs);
    // The top bit of the flags is F and the low seven are the reason: 0x81 is reason 1 with F set.
    uint8_t reason = req.flags & 0x7F;
    m_logoutResponse = 0;
    if (!(req.flags & PduFinalBit)) {
        TASK_LOG_ALWAYS(this, "A logout request should have F bit be set to 1.");
        m_logoutResponse = 3;
    } else if (reason > 1) {
        TASK_LOG_ALWAYS(this, "Invalid logout reason code.");
        m_logoutResponse = 3;
    } else if (reason == 1 && req.cid != connection()->cid()) {
        m_logoutResponse = 1;
    } else if (reason == 0 && m_session->target()) {
        // Before the response: an initiator that reserves next must not find the nexus's reservation.
        m_session->target()->releaseReservations(m_session->nexus());
    }
    startResponse(OpLogoutRsp, bhs);
    setStateLocked(ISCSI_TASK_EXEC_LOGOUT);
    return 0;
}

// Second half of a logout. The connection may be gone by now; the response is filled in all the
// same. The lock is taken after the transition and covers the session's time values and the state
// change.
void iScsiTask::execLogoutReq()
{
    FUNC_TRACE("iScsiTask::execLogoutReq");
    if (iScsiConnection* connection = this->connection())
        connection->doTransition(iScsiConnection::LOGOUT);
    LogoutResponseBhs& rsp = pduHeader<LogoutResponseBhs>(m_rsp);
    rsp.response = m_logoutResponse;
    CritSectionLock guard(m_session->lock());
    rsp.time2Wait = m_session->DefaultTime2Wait;
    rsp.time2Retain = m_session->DefaultTime2Retain;
    setState(ISCSI_TASK_SEND_LOGOUT_RSP);
}

// Abort task, function 1, is the one that is carried out. The other functions are logged and keep
// the initial answer, TmfNotSupported; a LUN reset also dumps the session's tasks to the log.
uint32_t iScsiTask::handleTaskMgmtCmd(const uint8_t* bhs)
{
    ASSERT(m_state == ISCSI_TASK_CREATED);
    startResponse(OpTaskMgmtRsp, bhs);
    uint8_t response = TmfNotSupported;
    const TaskMgmtRequestBhs& req = pduHeader<TaskMgmtRequestBhs>(bhs);
    uint8_t function = req.flags & 0x7F;
    uint32_t refCmdSn = req.refCmdSn;
    switch (function) {
    case 1:
        response = abortTask(bhs);
        break;
    case 2:
        TASK_LOG(1, this, "Management command: abort task set.");
        break;
    case 3:
        TASK_LOG(1, this, "Management command: clear ACA - not implemented");
        break;
    case 4:
        TASK_LOG(1, this, "Management command: clear task set.");
        break;
    case 5: {
        TASK_LOG(1, this, "Management command: LUN reset.");
        CritSectionLock guard(m_session->lock());
        m_session->tasks().dumpTasks(this);
        break;
    }
    case 6:
        TASK_LOG(1, this, "Management command: warm reset.");
        break;
    case 7:
        TASK_LOG(1, this, "Management command: cold reset.");
        break;
    case 8:
        TASK_LOG(1, this, "Management command: reassign (CmdSN %u) - not implemented.", refCmdSn);
        break;
    default:
        TASK_LOG(1, this, "Unknown management command %d (CmdSN %u).", function, refCmdSn);
        break;
    }
    pduHeader<TaskMgmtResponseBhs>(m_rsp).response = response;
    setStateLocked(ISCSI_TASK_SEND_TMF_RSP);
    return 0;
}

// A command that has not reached its device is ended, a READ at its device finishes without its
// answer; any other command at its device finishes and answers. A command that never arrived
// counts as received, so the session goes on past it.
uint8_t iScsiTask::abortTask(const uint8_t* bhs)
{
    const TaskMgmtRequestBhs& req = pduHeader<TaskMgmtRequestBhs>(bhs);
    uint32_t referenced = req.referencedTaskTag;
    uint32_t refCmdSn = req.refCmdSn;
    // Lookup and abort form one step under the lock. enterDevice moves a task to its device under
    // the same lock, so the task cannot get there between the tests below.
    CritSectionLock guard(m_session->lock());
    iScsiTaskList& tasks = m_session->tasks();
    iScsiTask* task = tasks.findByItt(referenced);
    // A request that names its own tag must not abort itself. The cheaper case, a task still short
    // of its device, is tried first; one at its device is ended through the task list.
    if (task && task != this && (task->abortBeforeDevice() || (task->abortableAtDevice() && tasks.abortTask(task)))) {
        TASK_LOG(1, this, "Management command: abort task (CmdSN %u, ITT 0x%x).", refCmdSn, referenced);
        return TmfFunctionComplete;
    }
    // A task that was found but could not be aborted does not come in here: it gets
    // TmfTaskDoesNotExist, as does an unknown tag whose CmdSN cannot be counted.
    if (!task && tasks.countAsReceived(refCmdSn, m_cmdSn)) {
        TASK_LOG(1, this, "Management command: abort task (CmdSN %u, ITT 0x%x) - not received, counted as done.",
                 refCmdSn, referenced);
        // The commands queued behind it may run now.
        m_session->wakeExecutor();
        return TmfFunctionComplete;
    }
    TASK_LOG(1, this, "Management command: abort task (CmdSN %u, ITT 0x%x) - task not found.", refCmdSn,
             referenced);
    return TmfTaskDoesNotExist;
}

// Nothing is resent at error recovery level 0; only a fresh task of its own ends here.
uint32_t iScsiTask::handleSnack(const uint8_t*)
{
    TASK_LOG(1, this, "SNACK.");
    if (m_state == ISCSI_TASK_CREATED)
        setStateLocked(ISCSI_TASK_DONE);
    return 0;
}

// The data segment is skipped before the Reject is built, so that the connection stands at the
// next header, and the skipped bytes are what is returned.
uint32_t iScsiTask::handleUnknown(const uint8_t* bhs, uint8_t reason)
{
    uint32_t read = skipPduData(bhs);
    if (buildReject(bhs, reason))
        setStateLocked(ISCSI_TASK_SEND_REJECT);
    return read;
}

// Puts the refused header into the answer data, which is how the initiator learns what was
// rejected, since the Reject's own tag is the reserved one. The state is left to the callers:
// handleUnknown and rejectDataOut go on differently.
bool iScsiTask::buildReject(const uint8_t* bhs, uint8_t reason)
{
    if (!reserveAnswer(BhsLength))
        return false;
    std::memcpy(m_readData.data(), bhs, BhsLength);
    m_outLength = BhsLength;
    startResponse(OpReject, bhs);
    RejectBhs& rsp = pduHeader<RejectBhs>(m_rsp);
    rsp.reason = reason;
    rsp.itt = ReservedTag;
    return true;
}
