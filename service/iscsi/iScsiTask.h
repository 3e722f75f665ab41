#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/uio.h>
#include <vector>

#include "ByteBuffer.h"
#include "DataBufferBudget.h"
#include "Handle.h"
#include "ItemList.h"
#include "Pdu.h"
#include "ScsiCommandState.h"
#include "iScsiChap.h"
#include "ScsiTaskLink.h"
#include "task.h"

class iScsiConnection;
class iScsiParams;
class iScsiSession;
class iScsiTarget;

// One exchange of a session: a login, a SCSI command, a NOP, a text, logout or task management
// request. Its state, changed by setState under the session lock, hands it between the threads.
class iScsiTask : public ListItem, public ScsiTaskLink {
public:
    static constexpr uint32_t AnswerBufferSize = 8192;
    static constexpr uint32_t AnswerHeadroom = 48;

    explicit iScsiTask(iScsiSession* session);
    ~iScsiTask() override;

    void setState(uint32_t state);
    // Under the session lock.
    void setConnection(iScsiConnection* connection);
    void execute();
    void setStatusFields();
    iovec* addHeaderBufs(iovec* bufs);
    void reset(uint32_t cmdSn, bool immediate, uint32_t itt, uint32_t serial);
    // Back to the pool: set directly, the hand-over has nothing to wake.
    void setFree() { m_state = ISCSI_TASK_UNUSED; }

    // Receive thread: consumes the PDU and its data segment.
    void handlePdu(const uint8_t* bhs);

    // Send thread.
    int sendBufsCount() const;
    uint32_t responseDataLength() const { return m_scsi.dataIn.length(); }
    // Its SCSI response goes out with READ data, its Data-In PDUs first.
    bool sendsReadData() const
    {
        return m_state == ISCSI_TASK_SEND_SCSI_RSP && m_scsi.read && m_scsi.dataIn.length();
    }
    iovec* sendFillBufs(iovec* bufs);
    void sendComplete();
    void dump();

    uint32_t state() const { return m_state; }
    // An aborted task that waits only for Data-Out ends here, as nothing else would move it on;
    // under the session lock.
    void endAbortedWait();
    // ABORT TASK, under the session lock: a SCSI command that has not reached its device is
    // ended wherever it is and never runs; false for any other task.
    bool abortBeforeDevice();
    // The end of its connection or session, under the session lock: a SCSI command that has not
    // reached its device never runs; one at its device holds back the target's later commands
    // to its blocks until it leaves.
    void endWithNexus();
    // A READ its device already has changes nothing: its abort only keeps its answer back.
    bool abortableAtDevice() const;
    // A command waiting for its data buffer has something to do: the buffer came, there is room
    // for it now, or the command ended. Under the session lock, on the execute thread.
    bool mayResume() const;
    // Leaves the line for a buffer and gives back what the command holds of the bounds.
    void releaseDataBuffer();
    // The socket took the first `gathered` bytes of this task's PDUs while it made the send
    // wait (send thread); the pages that held them go back too when `dropPages`.
    void dataTaken(uint64_t gathered, bool dropPages);
    bool abortRequested() const { return m_abortRequested; }
    bool immediate() const { return m_immediate; }
    uint32_t itt() const { return m_itt; }
    uint32_t cmdSn() const { return m_cmdSn; }
    uint32_t serial() const { return m_serial; }
    uint32_t targetTransferTag() const { return m_ttt; }
    void setTargetTransferTag(uint32_t ttt) { m_ttt = ttt; }
    iScsiConnection* connection() const { return m_connection.load(); }
    iScsiSession* session() const { return m_session; }
    Event& receiveEvent() { return m_receive; }
    const uint8_t* responseHeader() const { return m_rsp; }

    // The SCSI request as targets and devices see it.
    SscRequest& sscRequest() override { return m_scsi.request; }
    uint8_t* senseArea() override { return m_scsi.sense(); }
    const NexusKey& nexus() const override { return m_scsi.nexus; }
    uint64_t lun() const override;
    void dispatchCompleted() override;
    // The iSCSI LUN field as bus, target and LUN; false for the forms not supported.
    bool decodeLun(const uint8_t* lun, uint8_t& bus, uint8_t& target, uint8_t& unit) const;

private:
    // A command's place in line for its data buffer; the grant wakes its session's executor.
    class BufferTurn : public DataBufferBudget::Waiter {
    public:
        explicit BufferTurn(iScsiSession* session) : m_session(session) {}
        void granted() override;

        std::atomic<bool> m_granted{false};
        // In line (execute thread).
        bool m_waiting = false;

    private:
        iScsiSession* m_session;
    };

    void setStateLocked(uint32_t state);
    // The state and the receive event, without the wake-up that goes with the state.
    void enterState(uint32_t state);
    bool reserveAnswer(uint32_t size);
    void startResponse(uint8_t opcode, const uint8_t* bhs);
    uint32_t handleNopOut(const uint8_t* bhs);
    uint32_t handleTextReq(const uint8_t* bhs);
    uint32_t handleLogoutReq(const uint8_t* bhs);
    uint32_t handleTaskMgmtCmd(const uint8_t* bhs);
    uint32_t handleSnack(const uint8_t* bhs);
    uint32_t handleUnknown(const uint8_t* bhs, uint8_t reason);
    // Reads past the rest of the PDU's data before an early answer: an initiator may stop
    // sending the data once it has its answer, and the stream must stay in step either way.
    uint32_t skipPduData(const uint8_t* bhs, uint32_t read = 0);
    bool buildReject(const uint8_t* bhs, uint8_t reason);
    void execLogoutReq();
    uint32_t routeFullFeature(const uint8_t* bhs);

    // SCSI command data path.
    uint32_t handleScsiCmd(const uint8_t* bhs);
    void startScsiCmd(const uint8_t* bhs);
    uint32_t handleDataOut(const uint8_t* bhs);
    bool continuesSequence(uint32_t offset, uint32_t length) const;
    void rejectDataOut(const uint8_t* bhs, uint32_t state, bool final);
    void dataRejectSent();
    void writeDataEnded();
    uint32_t recvWriteData(uint32_t n);
    void prepareR2T();
    bool decodeRequestLun();
    // The buffer for the command's data, counted against its session's and the service's bounds.
    bool takeBufferNow();
    bool obtainBuffer();
    void prepareBuffer();
    // A WRITE whose buffer must wait reads what the initiator sends unasked into a stage of its
    // own, moved into the buffer once that comes.
    void stageFirstBurst();
    void moveFirstBurst();
    void resumeWithBuffer();
    void execScsiCmd();
    // Takes the command to its device unless an abort or the end of its nexus came first.
    bool enterDevice();
    bool endedBeforeDevice() const;
    bool stopBeforeDevice();
    void holdBackTarget();
    // Gives back what holdBackTarget counted, under the session lock.
    void leaveDevice();
    // An aborted command's end: its buffers go back and nothing is sent.
    void endAborted();
    uint8_t abortTask(const uint8_t* bhs);
    int dataInBufsCount() const { return m_scsi.dataIn.entryCount(); }
    iovec* sendScsiRsp(iovec* bufs);
    iovec* prepareDataIn(iovec* bufs);
    iovec* prepareCmdRsp(iovec* bufs);
    void scsiRspSent();
    void dumpScsi();

    // Login.
    uint32_t handleFirstLoginReq(const uint8_t* bhs);
    uint32_t handleLoginReq(const uint8_t* bhs);
    bool recvLoginText(const uint8_t* bhs, uint32_t& read);
    bool startLoginPhase();
    bool bindSession();
    bool reinstateSession();
    iScsiSession* endUnfinishedLogins();
    void takeOut(iScsiSession* session);
    void fitToDevice(uint32_t maxTransferLength);
    bool handleAuth();
    bool negotiateAuthMethod();
    void buildLoginAnswer(const uint8_t* bhs);
    void execLoginReq();
    void loginSendComplete();
    bool loginFailed() const { return m_statusClass != 0; }
    void failLogin(uint16_t status);
    uint32_t loginFilter(uint8_t csg) const;

    std::atomic<uint32_t> m_state{ISCSI_TASK_UNUSED};
    bool m_immediate = false;
    uint8_t m_rsp[BhsLength] = {};
    uint32_t m_itt = 0;
    uint32_t m_cmdSn = 0;
    uint32_t m_statSnInc = 0;
    uint32_t m_ttt = 0;
    uint8_t m_lun[8] = {};
    uint32_t m_outLength = 0;
    // Named in the SCSI sense: read data goes to the initiator (answers and echoes included), write
    // data comes from it.
    ByteBuffer m_readData;
    // Kept from command to command.
    ByteBuffer m_dataInHeaders;
    uint32_t m_inLength = 0;
    ByteBuffer m_writeData;
    // Where a Data-Out's segment goes, kept from PDU to PDU (receive thread).
    std::vector<iovec> m_writeBufs;
    // The buffer the command needs, what it holds of its session's bounds, and whether the
    // device prepared it.
    uint32_t m_bufferBytes = 0;
    uint32_t m_heldBytes = 0;
    bool m_bufferPrepared = false;
    BufferTurn m_bufferTurn;
    // READ data counted ahead of this connection's socket, and what of it the socket took.
    iScsiConnection* m_aheadOn = nullptr;
    uint32_t m_aheadBytes = 0;
    uint32_t m_dataTaken = 0;
    // The first burst of a WRITE whose buffer had to wait, taken outside the bounds.
    ByteBuffer m_firstBurst;
    Buffer m_firstBurstEntry{};
    // Under the session lock.
    bool m_abortRequested = false;
    uint8_t m_logoutResponse = 0;
    bool m_leader = false;
    std::unique_ptr<iScsiParams> m_params;
    std::unique_ptr<iScsiChap> m_chap;
    uint8_t m_statusClass = 0;
    uint8_t m_statusDetail = 0;
    uint32_t m_loginCounter = 0;
    int m_authStage = 0;
    bool m_noAuthRequired = true;
    bool m_bound = false;
    // The stage that the last Login Response moved to: the next request must be in it.
    uint8_t m_expectedCsg = 0;
    bool m_firstLogin = true;
    uint8_t m_requestCsg = 0;
    uint32_t m_serial = 0;
    iScsiSession* m_session;
    // The target whose later commands to this one's blocks wait for it to leave the device
    // (session lock).
    iScsiTarget* m_heldBack = nullptr;
    std::atomic<iScsiConnection*> m_connection{nullptr};
    Event m_receive{true, true, EventPolling::WaitAnyOnly};
    ScsiCommandState m_scsi;
};
