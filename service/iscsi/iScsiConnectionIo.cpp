#include <cerrno>
#include <cstring>
#include <iterator>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ConfSettings.h"
#include "CrashDump.h"
#include "EngineLog.h"
#include "LogPeer.h"
#include "Parse.h"
#include "PeerClose.h"
#include "SocketIo.h"
#include "iScsiConnection.h"
#include "EngineLink.h"
#include "iScsiSession.h"
#include "iScsiTask.h"

namespace {

constexpr uint32_t SkipChunk = 4096;
constexpr uint8_t RejectTooManyImmediate = 6;
constexpr int NiceStepPerPriority = 5;

bool isSendState(uint32_t state) { return state & TaskSendMask; }
bool isBusyState(uint32_t state) { return state & TaskBusyMask; }

}

uint32_t iScsiConnection::recvWorkerEntry(void* parameter)
{
    static_cast<iScsiConnection*>(parameter)->recvWorker();
    return 0;
}

uint32_t iScsiConnection::sendWorkerEntry(void* parameter)
{
    static_cast<iScsiConnection*>(parameter)->sendWorker();
    return 0;
}

// The Windows priorities above normal map to lower nice values; without the right to
// raise the priority the thread keeps its own.
void iScsiConnection::applyPriority(int index, const char* thread)
{
    int priority = ThreadPriority[index];
    if (priority)
        setpriority(PRIO_PROCESS, id_t(gettid()), -priority * NiceStepPerPriority);
    CONN_LOG(2, this, "%s thread priority: %d", thread, priority);
}

void iScsiConnection::recvWorker()
{
    m_recvTid = uint32_t(gettid());
    LogPeerScope logPeer(m_peer.sin_addr.s_addr);
    guardThread([this] { recvLoop(); },
                [this](unsigned code) {
                    CONN_LOG_ALWAYS(this, "Closing the connection because of exception %x.", code);
                    shutdownRecv();
                    initiateShutdown();
                });
    // Nothing more comes in: the commands of this connection that have not reached their
    // device end here, not when the execute thread gets to the connection's removal.
    if (iScsiSession* owner = session())
        owner->endTasks(this);
    waitForShutdownComplete();
    release();
}

void iScsiConnection::recvLoop()
{
    applyPriority(0, "Recv");
    for (;;) {
        if (stopRequested()) {
            CONN_LOG(2, this, "'recv' thread: stop command received, exiting...");
            shutdownRecv();
            return;
        }
        if (!receive()) {
            CONN_LOG(2, this, "'recv' thread: logout request has been received, exiting...");
            shutdownRecv();
            return;
        }
        if (m_lastError == 0)
            continue;
        shutdownRecv();
        if (!stopRequested()) {
            CONN_LOG(1, this, "*** 'recv' thread: recv failed %d.", m_lastError.load());
            initiateShutdown();
        } else {
            CONN_LOG(2, this, "'recv' thread: stop command received (2), exiting...");
        }
        return;
    }
}

void iScsiConnection::sendWorker()
{
    m_sendTid = uint32_t(gettid());
    LogPeerScope logPeer(m_peer.sin_addr.s_addr);
    guardThread([this] { sendLoop(); },
                [this](unsigned) {
                    CONN_LOG_ALWAYS(this, "Initiating shutdown sequence because of exception.");
                    shutdownSend();
                    initiateShutdown();
                });
    waitForShutdownComplete();
    release();
}

void iScsiConnection::sendLoop()
{
    applyPriority(1, "Send");
    Waitable* objects[] = {&m_stop, &m_send, &m_ping, &m_logoutReq};
    for (;;) {
        switch (waitAny(objects, 4, loginWaitMs())) {
        case 0:
            CONN_LOG(2, this, "'send' thread: stop command received, exiting...");
            shutdownSend();
            return;
        case 1:
            if (!send()) {
                CONN_LOG(2, this, "'send' thread: logout response has been sent, exiting...");
                shutdownSend();
                initiateShutdown();
                return;
            }
            break;
        case 2:
            if (pingDue())
                pingTimeout();
            break;
        case 3:
            logoutReqTimeout();
            break;
        case WaitTimeout:
            loginTimeout();
            break;
        default:
            CONN_LOG_ALWAYS(this, "*ERROR* 'send' thread: WaitForMultipleObjects failed: %s.",
                            systemErrorText(errno).data());
            shutdownSend();
            initiateShutdown();
            return;
        }
    }
}

uint32_t iScsiConnection::recvData(void* buffer, uint32_t n)
{
    m_lastError = 0;
    uint32_t received = 0;
    while (received < n) {
        ssize_t got = ::recv(m_socket, static_cast<uint8_t*>(buffer) + received, n - received, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            m_lastError = errno;
            break;
        }
        if (got == 0) {
            m_lastError = PeerClosedError;
            break;
        }
        received += uint32_t(got);
    }
    return received;
}

uint32_t iScsiConnection::recvDataBuf(iovec* bufs, int count)
{
    m_lastError = 0;
    uint32_t total = 0;
    for (int i = 0; i < count; ++i)
        total += uint32_t(bufs[i].iov_len);
    uint32_t received = 0;
    while (received < total) {
        msghdr msg{};
        msg.msg_iov = bufs;
        msg.msg_iovlen = size_t(count);
        ssize_t got = ::recvmsg(m_socket, &msg, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            m_lastError = got < 0 ? errno : PeerClosedError;
            break;
        }
        received += uint32_t(got);
        CONN_LOG(3, this, "%d bytes received.", int(got));
        size_t left = size_t(got);
        while (count > 0 && left >= bufs->iov_len) {
            left -= bufs->iov_len;
            ++bufs;
            --count;
        }
        if (count > 0 && left) {
            bufs->iov_base = static_cast<uint8_t*>(bufs->iov_base) + left;
            bufs->iov_len -= left;
        }
    }
    return received;
}

uint32_t iScsiConnection::skipData(uint32_t n)
{
    if (n == 0)
        return 0;
    CONN_LOG(2, this, "Skip %u bytes...", n);
    uint8_t scratch[SkipChunk];
    uint32_t skipped = 0;
    while (skipped < n) {
        uint32_t piece = n - skipped < SkipChunk ? n - skipped : SkipChunk;
        uint32_t got = recvData(scratch, piece);
        skipped += got;
        if (got < piece)
            break;
    }
    return skipped;
}

bool iScsiConnection::receiveEnded() const
{
    return PeerClose(m_socket).tryAcquire();
}

bool iScsiConnection::receive()
{
    uint8_t bhs[BhsLength];
    recvData(bhs, BhsLength);
    if (m_lastError != 0) {
        CONN_LOG(1, this, "recvData returned %u", unsigned(m_lastError.load()));
        return true;
    }
    if (m_pingDueMs)
        holdPing();
    // Additional header segments carry nothing this target uses; dropping them keeps
    // the stream aligned.
    uint32_t ahsLength = uint32_t(pduRequest(bhs).totalAhsLength) * 4;
    if (ahsLength && skipData(ahsLength) < ahsLength)
        return true;
    bool result = true;
    switch (m_state.load()) {
    case XPT_UP:
        handleFirstLogin(bhs);
        break;
    case IN_LOGIN:
    case LIN:
    case IN_LOGOUT:
    case LOGOUT_REQUESTED:
        handlePdu(bhs);
        if (pduOpcode(bhs) == OpLogoutReq && m_lastError != 0 && m_lastError != PeerClosedError) {
            shutdownRecv();
            result = false;
        }
        break;
    default:
        CONN_LOG_ALWAYS(this, "receive(): wrong state.");
        skipData(pduPaddedDataLength(bhs));
        break;
    }
    if (m_lastError == 0)
        heardLogin();
    if (m_pingDueMs)
        startPingTimer();
    return result;
}

void iScsiConnection::handleFirstLogin(const uint8_t* bhs)
{
    FUNC_TRACE("iScsiConnection::handleFirstLogin");
    if (pduOpcode(bhs) != OpLoginReq) {
        CONN_LOG_ALWAYS(this, "Login request excepted, got 0x%02x.", pduOpcode(bhs));
        setStateDirect(FREE);
        shutdownRecv();
        return;
    }
    const LoginRequestBhs& login = pduHeader<LoginRequestBhs>(bhs);
    const uint8_t* isid = login.isid;
    uint16_t tsih = login.tsih;
    CONN_LOG(1, this, "Login request: ISID 0x%02x%02x%02x%02x%02x%02x, TSIH 0x%04x.", isid[0], isid[1], isid[2],
             isid[3], isid[4], isid[5], tsih);
    m_cid = login.cid;
    if (tsih != 0) {
        CONN_LOG(1, this, "We don't allow multiple connections or session reinstatement! (TSIH=0x%x)", tsih);
        setStateDirect(FREE);
        shutdownRecv();
        return;
    }
    iScsiSession* owner = session();
    {
        CritSectionLock guard(owner->lock());
        owner->tasks().init(owner, login.cmdSn);
        std::copy(std::begin(login.isid), std::end(login.isid), owner->isid);
    }
    handlePdu(bhs);
}

// A task that ended while the PDU waited for it (a Data-Out after the last burst) is gone for it.
// Without the session lock: an abort may come right after the answer either way.
bool iScsiConnection::takesPdu(iScsiTask* task)
{
    return task->connection() == this && task->state() != ISCSI_TASK_DONE;
}

void iScsiConnection::handlePdu(const uint8_t* bhs)
{
    FUNC_TRACE("iScsiConnection::handlePdu");
    uint32_t itt = pduItt(bhs);
    uint32_t cmdSn = pduCmdSn(bhs);
    bool immediate = pduImmediate(bhs);
    uint8_t opcode = pduOpcode(bhs);
    iScsiSession* owner = session();
    iScsiTaskList& tasks = owner->tasks();
    iScsiTask* task = nullptr;
    bool tooMany = false;
    {
        CritSectionLock guard(owner->lock());
        CONN_LOG(2, this, ">> PDU: Opcode 0x%x, I: ITT 0x%x, CmdSn %u, ExpStatSN %u; T: ExpCmdSN %u, MaxCmdSN %u.%s",
                 opcode, itt, cmdSn, pduExpStatSn(bhs), tasks.expCmdSn(), tasks.maxCmdSn(),
                 immediate ? " (IMMED)" : "");
        // A Login PDU continues a task only during login: in full feature phase its ITT may be
        // a live command's.
        bool continues = opcode == OpDataOut || opcode == OpSnackReq || (opcode == OpLoginReq && m_state < LIN);
        if (itt == ReservedTag && immediate) {
            CONN_LOG(2, this, "PDU is dropped: ITT == -1 (CmdSN %u, ITT 0x%x).", cmdSn, itt);
        } else if (continues && (task = tasks.findByItt(itt)) != nullptr) {
            CONN_LOG(3, this, "PDU: Found task %p state 0x%x.", static_cast<void*>(task), task->state());
        } else if (opcode == OpDataOut || opcode == OpSnackReq) {
            // Its bytes 24-27 are reserved, not a CmdSN: whatever they hold must not move the window.
            CONN_LOG_ALWAYS(this, "PDU is dropped: non existing ITT 0x%x requested (CmdSN %u).", itt, cmdSn);
        } else if (!immediate && tasks.checkCmdSn(cmdSn) == -1) {
            CONN_LOG_ALWAYS(this, "PDU is dropped: CmdSN %u is out of range (ITT 0x%x).", cmdSn, itt);
        } else {
            if (!immediate)
                tasks.advanceExpCmdSn(cmdSn);
            bool create = false;
            switch (opcode) {
            case OpNopOut:
            case OpScsiCmd:
            case OpTaskMgmtReq:
            case OpTextReq:
            case OpLogoutReq:
                create = m_state >= LIN;
                if (!create)
                    CONN_LOG_ALWAYS(this, "PDU is dropped: login is not completed (CmdSN %u, ITT 0x%x).", cmdSn, itt);
                break;
            case OpLoginReq:
                create = true;
                break;
            default:
                // An opcode this target does not know is answered with a Reject by its task.
                create = m_state >= LIN;
                if (!create)
                    CONN_LOG_ALWAYS(this, "PDU is dropped: login is not completed (CmdSN %u, ITT 0x%x).", cmdSn, itt);
                break;
            }
            if (create) {
                task = tasks.allocateTask(cmdSn, immediate, itt);
                if (!task && immediate) {
                    tooMany = true;
                } else if (!task) {
                    CONN_LOG_ALWAYS(this, "PDU is dropped: too many tasks in use (CmdSN %u, ITT 0x%x).", cmdSn, itt);
                } else {
                    CONN_LOG(3, this, "New task created CmdSn %u, ITT 0x%x.", cmdSn, itt);
                    task->setTargetTransferTag(owner->nextTransferTag());
                    task->setConnection(this);
                }
            }
        }
    }
    if (!task) {
        // Its data is read before its Reject goes out, so the stream stays in step.
        skipData(pduPaddedDataLength(bhs));
        if (tooMany)
            rejectImmediate(bhs);
        return;
    }
    // The task may wait for a command behind a CmdSN gap that only this thread could read:
    // the peer's close ends the wait too.
    PeerClose peerClose(m_socket);
    Waitable* objects[] = {&task->receiveEvent(), &m_stop, &peerClose};
    int result = waitAny(objects, 3, Infinite);
    if (result == 0 && takesPdu(task)) {
        task->handlePdu(bhs);
        return;
    }
    if (result == 0)
        CONN_LOG_ALWAYS(this, "PDU is dropped: non existing ITT 0x%x requested (CmdSN %u).", itt, cmdSn);
    if (result == 2) {
        CONN_LOG(1, this, "PDU is dropped: the peer closed the connection (CmdSN %u, ITT 0x%x).", cmdSn, itt);
        m_lastError = PeerClosedError;
        return;
    }
    if (result != 1)
        CONN_LOG_ALWAYS(this, "PDU is dropped: failed (%x) while waiting for receive state (CmdSN %u, ITT 0x%x).",
                        unsigned(result), cmdSn, itt);
    skipData(pduPaddedDataLength(bhs));
}

void iScsiConnection::rejectImmediate(const uint8_t* bhs)
{
    CONN_LOG(2, this, "PDU is rejected: too many immediate commands (CmdSN %u, ITT 0x%x).", pduCmdSn(bhs),
             pduItt(bhs));
    while (!m_rejects.add(bhs, RejectTooManyImmediate)) {
        PeerClose peerClose(m_socket);
        Waitable* objects[] = {&m_rejects.room(), &m_stop, &peerClose};
        if (waitAny(objects, 3, Infinite) != 0)
            return;
    }
    wakeSender();
}

// Status-bearing like any response: the writer numbers them where they go out.
iovec* iScsiConnection::addRejects(iovec* bufs)
{
    iScsiTaskList& tasks = session()->tasks();
    for (PendingRejects::Reject& reject : m_rejectsSending) {
        RejectBhs& header = pduHeader<RejectBhs>(reject.header);
        header.statSn = takeStatSn(1);
        header.expCmdSn = tasks.expCmdSn();
        header.maxCmdSn = tasks.maxCmdSn();
        *bufs++ = {reject.header, BhsLength};
        *bufs++ = {reject.rejected, BhsLength};
    }
    return bufs;
}

void iScsiConnection::sendPendingAsync()
{
    uint8_t pdu[BhsLength];
    {
        std::lock_guard<std::mutex> guard(m_asyncLock);
        if (!m_asyncPending)
            return;
        std::copy(m_asyncPdu, m_asyncPdu + BhsLength, pdu);
        m_asyncPending = false;
    }
    iovec one{pdu, BhsLength};
    sendOut(&one, 1);
}

bool iScsiConnection::sendOut(iovec* bufs, int count, SendWatch* watch)
{
    int wake[] = {m_stop.waitFd(), m_logoutReq.waitFd()};
    if (sendAllGathered(m_socket, bufs, count, wake, 2, SendStallMs, watch) >= 0)
        return true;
    if (errno == ETIMEDOUT) {
        CONN_LOG(1, this, "The peer took nothing for %d s: closing the connection.", SendStallMs / 1000);
        initiateShutdown();
    } else {
        CONN_LOG(1, this, "WSASend() returned %d!", errno);
    }
    return false;
}

// The tasks of this connection that are ready to go, in list order.
iScsiConnection::ReadyScan iScsiConnection::collectReady()
{
    iScsiSession* owner = session();
    iScsiTaskList& tasks = owner->tasks();
    std::vector<iScsiTask*>& ready = m_ready;
    ready.clear();
    ReadyScan scan;
    CritSectionLock guard(owner->lock());
    size_t room = size_t(tasks.poolSize() > 0 ? tasks.poolSize() : 1);
    ready.reserve(room);
    for (ListWalk<iScsiTask> walk(tasks); walk; walk.advance()) {
        iScsiTask* task = *walk;
        if (task->connection() != this)
            continue;
        uint32_t state = task->state();
        if (isSendState(state)) {
            ready.push_back(task);
            scan.responsesOnly = scan.responsesOnly && state == ISCSI_TASK_SEND_SCSI_RSP;
            scan.dataBytes += task->responseDataLength();
        } else if (isBusyState(state)) {
            scan.busy = true;
        }
        if (ready.size() >= room) {
            CONN_LOG(1, this, "Too many tasks to send at once (>= %u)!", unsigned(room));
            scan.full = true;
            break;
        }
    }
    return scan;
}

// Whether the window was closed to the initiator, or is open by one command at most, with
// nothing on its way that would tell it more. The answers just sent told the MaxCmdSN from
// before their commands ended.
bool iScsiConnection::finishPass(const ReadyScan& scan)
{
    iScsiTaskList& tasks = session()->tasks();
    bool windowClosed;
    {
        CritSectionLock guard(session()->lock());
        uint32_t told = tasks.maxCmdSn();
        tasks.freeCompleted();
        windowClosed = m_loginAnswered &&
                       (snDiff(tasks.expCmdSn(), told) > 0 || snDiff(tasks.expCmdSn(), tasks.maxCmdSn()) >= 0);
    }
    return windowClosed && !scan.busy;
}

bool iScsiConnection::send()
{
    FUNC_TRACE("iScsiConnection::send");
    std::lock_guard<std::mutex> writer(m_writeLock);
    ReadyScan scan = collectReady();
    if (!sendTasks(m_ready))
        initiateShutdown();
    bool ping = finishPass(scan);
    if (ping || m_pingOwed) {
        m_pingOwed = false;
        CONN_LOG(1, this, "ExpCmdSN >= MaxCmdSN and there is no task in 'recv' or 'exec' state!, ping...");
        sendNopIn();
    }
    // Tasks beyond the list go out in the next pass.
    if (scan.full)
        m_send.release();
    int state = m_state;
    return state != FREE && state != CLEANUP_WAIT;
}

// A hand-over to the send thread costs a wake-up per response: the execute thread writes the
// responses itself while the send thread is idle and nothing else waits for the execute thread.
void iScsiConnection::sendFromExecutor(bool moreWork)
{
    std::unique_lock<std::mutex> writer(m_writeLock, std::try_to_lock);
    if (moreWork || !writer.owns_lock() || !sendResponses())
        wakeSender();
}

// Only SCSI responses of a size the socket takes at once, so the execute thread never carries
// the send thread's other duties nor waits long on the socket; and nothing once the send thread
// has ended the connection's output.
bool iScsiConnection::sendResponses()
{
    int state = m_state;
    if (state == FREE || state == CLEANUP_WAIT)
        return false;
    ReadyScan scan = collectReady();
    if (!scan.responsesOnly || scan.full || scan.dataBytes > DirectSendBytes)
        return false;
    if (!sendTasks(m_ready))
        initiateShutdown();
    if (!finishPass(scan))
        return true;
    m_pingOwed = true;
    return false;
}

// One gathered write of the pending asynchronous message and every collected task.
bool iScsiConnection::sendTasks(const std::vector<iScsiTask*>& ready)
{
    m_rejects.take(m_rejectsSending);
    int count = 1 + 2 * int(m_rejectsSending.size());
    for (iScsiTask* task : ready)
        count += task->sendBufsCount();
    std::vector<iovec>& bufs = m_sendBufs;
    bufs.resize(static_cast<size_t>(count));
    iovec* end = bufs.data();
    uint64_t bytes = 0;
    const iovec* counted = bufs.data();
    auto gatheredTo = [&](const iovec* to) {
        for (; counted != to; ++counted)
            bytes += counted->iov_len;
        return bytes;
    };
    uint8_t async[BhsLength];
    {
        std::lock_guard<std::mutex> guard(m_asyncLock);
        if (m_asyncPending) {
            std::copy(m_asyncPdu, m_asyncPdu + BhsLength, async);
            m_asyncPending = false;
            *end++ = {async, BhsLength};
        }
        end = addRejects(end);
        m_sendingReads.clear();
        for (iScsiTask* task : ready) {
            if (task->sendsReadData())
                m_sendingReads.emplace_back(task, gatheredTo(end));
            end = task->sendFillBufs(end);
        }
    }
    ASSERT((end - bufs.data()) <= count);
    bool sent = true;
    m_dropSentPages = !m_socketKeepsUp;
    if (end != bufs.data())
        sent = sendOut(bufs.data(), int(end - bufs.data()), this);
    m_gathered += gatheredTo(end);
    m_sendingReads.clear();
    for (iScsiTask* task : ready)
        task->sendComplete();
    return sent;
}

// The READs whose PDUs the socket began to take give back what it took while it makes the
// send wait.
void iScsiConnection::waiting(long written)
{
    for (const auto& [task, begin] : m_sendingReads)
        if (uint64_t(written) > begin)
            task->dataTaken(uint64_t(written) - begin, m_dropSentPages);
}

bool iScsiConnection::roomAhead(uint64_t ahead, uint64_t bytes) const
{
    uint64_t room = m_socketKeepsUp ? 2 * ReadAheadBytes : ReadAheadBytes;
    return !ahead || ahead + bytes <= room;
}

// Only a socket that keeps up goes without the unsent limit; it is set again at the first wait
// that finds its reader slowed. The time since the last judgement counts whole, idle or not.
void iScsiConnection::resumed(long written)
{
    const int64_t now = monotonicMs();
    const int64_t span = now - m_paceMs;
    if (span < PaceSpanMs)
        return;
    const uint64_t taken = m_gathered + uint64_t(written);
    const bool keepsUp = (taken - m_paceBytes) * 1000 >= KeepUpBytesPerSecond * uint64_t(span);
    m_paceBytes = taken;
    m_paceMs = now;
    if (keepsUp == m_socketKeepsUp)
        return;
    m_socketKeepsUp = keepsUp;
    if (!setUnsentLimit(m_socket, keepsUp ? 0 : UnsentBytes))
        CONN_LOG(1, this, "Can't set the socket's unsent limit (error %d).", errno);
}

bool iScsiConnection::takeReadAhead(uint64_t bytes)
{
    uint64_t ahead = m_readAhead.load();
    for (;;) {
        if (!roomAhead(ahead, bytes)) {
            m_readAheadFull = true;
            // A send may have made room before it could see the mark.
            uint64_t now = m_readAhead.load();
            if (now == ahead)
                return false;
            ahead = now;
            continue;
        }
        if (m_readAhead.compare_exchange_weak(ahead, ahead + bytes))
            return true;
    }
}

bool iScsiConnection::hasReadAhead(uint64_t bytes)
{
    if (roomAhead(m_readAhead.load(), bytes))
        return true;
    m_readAheadFull = true;
    return roomAhead(m_readAhead.load(), bytes);
}

void iScsiConnection::readAheadSent(uint64_t bytes)
{
    m_readAhead -= bytes;
    if (!m_readAheadFull.exchange(false))
        return;
    if (iScsiSession* owner = session())
        owner->wakeExecutor();
}

void iScsiConnection::pingTimeout()
{
    std::lock_guard<std::mutex> writer(m_writeLock);
    sendNopIn();
}

void iScsiConnection::sendNopIn()
{
    FUNC_TRACE("iScsiConnection::sendNopIn");
    if (m_state == IN_LOGIN || !m_loginAnswered) {
        CONN_LOG(3, this, "Nop-ins disabled before logged in.");
        return;
    }
    iScsiSession* owner = session();
    if (LogLevel >= 3)
        owner->dump();
    NopInBhs nop{};
    nop.opcode = OpNopIn;
    nop.flags = PduFinalBit;
    nop.itt = ReservedTag;
    // The tag is opaque to the initiator: its bytes go out in host order.
    uint32_t ttt = owner->nextTransferTag();
    std::memcpy(nop.ttt.bytes, &ttt, sizeof nop.ttt.bytes);
    nop.statSn = statSn();
    nop.expCmdSn = owner->tasks().expCmdSn();
    nop.maxCmdSn = owner->tasks().maxCmdSn();
    CONN_LOG(2, this, "Sending NOP-in: StatSN %u, ExpCmdSN %u, MaxCmdSN %u (%d tasks)", statSn(),
             owner->tasks().expCmdSn(), owner->tasks().maxCmdSn(), owner->tasks().inUse());
    sendPendingAsync();
    iovec one{&nop, BhsLength};
    sendOut(&one, 1);
}

void iScsiConnection::logoutReqTimeout()
{
    FUNC_TRACE("iScsiConnection::logoutReqTimeout");
    CONN_LOG(3, this, "Logout request timeout occured.");
    setStateDirect(FREE);
    shutdownRecv();
}

// Built here, sent by the send thread, so it never lands inside a gathered write.
void iScsiConnection::sendAsyncEvent(uint8_t event, uint16_t parameter1, uint16_t parameter2, uint16_t parameter3)
{
    FUNC_TRACE("iScsiConnection::sendAsyncEvent");
    iScsiSession* owner = session();
    {
        std::lock_guard<std::mutex> guard(m_asyncLock);
        std::fill(m_asyncPdu, m_asyncPdu + BhsLength, 0);
        AsyncMessageBhs& pdu = pduHeader<AsyncMessageBhs>(m_asyncPdu);
        pdu.opcode = OpAsyncMsg;
        pdu.flags = PduFinalBit;
        pdu.itt = ReservedTag;
        uint32_t statSn = takeStatSn(1);
        pdu.statSn = statSn;
        pdu.expCmdSn = owner ? owner->tasks().expCmdSn() : 0;
        pdu.maxCmdSn = owner ? owner->tasks().maxCmdSn() : 0;
        pdu.asyncEvent = event;
        pdu.parameter1 = parameter1;
        pdu.parameter2 = parameter2;
        pdu.parameter3 = parameter3;
        m_asyncPending = true;
        CONN_LOG(2, this, "Send Async PDU: OpCode 0x%x, StatSN %u, ExpCmdSN %u, MaxCmdSN %u.", OpAsyncMsg, statSn,
                 pdu.expCmdSn.get(), pdu.maxCmdSn.get());
    }
    m_send.release();
}

void iScsiConnection::startPingTimer()
{
    if (!m_pingDueMs)
        return;
    std::lock_guard<std::mutex> guard(m_pingLock);
    m_inPdu = false;
    m_pingFromMs = monotonicMs();
    if (!m_pingArmed)
        m_pingArmed = m_ping.set(m_pingDueMs);
}

// No ping while a PDU is being received.
void iScsiConnection::holdPing()
{
    std::lock_guard<std::mutex> guard(m_pingLock);
    m_inPdu = true;
}

// Whether the firing of the ping timer is a whole period without a BHS.
bool iScsiConnection::pingDue()
{
    std::lock_guard<std::mutex> guard(m_pingLock);
    if (m_inPdu) {
        m_pingArmed = false;
        return false;
    }
    int64_t left = m_pingFromMs + m_pingDueMs - monotonicMs();
    if (left > 0) {
        m_pingArmed = m_ping.set(uint32_t(left));
        return false;
    }
    m_pingArmed = false;
    return true;
}

void iScsiConnection::startLogoutTimer()
{
    m_logoutReq.set(LogoutRequestTimeoutMs);
}
