#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/uio.h>
#include <vector>

#include "CritSection.h"
#include "Handle.h"
#include "ItemList.h"
#include "Pdu.h"
#include "PeerAdmission.h"
#include "PendingRejects.h"
#include "SocketIo.h"

class iScsiParams;
class EngineLink;
class iScsiSession;
class iScsiTask;

// One accepted iSCSI TCP connection: its socket, its two threads and its state machine.
class iScsiConnection : public ListItem, private SendWatch {
public:
    enum State { FREE, XPT_WAIT, XPT_UP, IN_LOGIN, LIN, IN_LOGOUT, LOGOUT_REQUESTED, CLEANUP_WAIT, StateCount };
    enum EventId {
        CONNECTED,
        DISCONNECTED,
        LOGIN,
        LOGIN_ACCEPT,
        LOGIN_REJECT,
        LOGOUT,
        SHUTDOWN,
        LOGOUT_ACCEPT,
        LOGOUT_REJECT,
        EventCount
    };
    enum ShutState { ShutNone = 0, ShutRecv = 1, ShutSend = 2, ShutBoth = 3 };
    // Last error after the peer closed or this side shut the receive direction.
    static constexpr int PeerClosedError = 10058;
    static constexpr uint32_t LogoutRequestTimeoutMs = 5000;
    static constexpr uint32_t RecvThreadGraceMs = 5000;
    // The most data the execute thread writes itself; beyond it the send thread does.
    static constexpr uint32_t DirectSendBytes = 64 * 1024;
    // A peer that takes no byte of its responses for this long is gone or stalls on purpose:
    // its connection ends and gives back the buffers it holds. As long as a login may take.
    static constexpr int SendStallMs = 20000;
    // The READ data that may be taken from devices ahead of what the socket took: one buffer of
    // the usual largest transfer, or several smaller ones; twice that while the socket keeps
    // up with it, so the device's read and the socket's copy overlap.
    static constexpr uint64_t ReadAheadBytes = uint64_t(1) << 20;
    // What the socket of a slow reader may keep beyond what its peer's window lets out. Without
    // a limit the system grows each socket's buffer to megabytes, and a thousand slow readers
    // would put the whole host's TCP under memory pressure. A reader that keeps up goes without
    // it: the socket's buffer is then its runway while the send thread waits to be woken.
    static constexpr int UnsentBytes = 256 * 1024;
    // A socket keeps up when it took this much a second since it was last judged, at a wait for
    // room at least PaceSpanMs later. A reader's own buffer takes a few hundred KiB at once, so a
    // slow reader is not judged fast by what its system took for it.
    static constexpr uint64_t KeepUpBytesPerSecond = uint64_t(32) << 20;
    static constexpr int64_t PaceSpanMs = 200;

    explicit iScsiConnection(EngineLink* server);

    void start(int socket, const sockaddr_in& peer);
    // The connection counts among the server's connections in login until it leaves login.
    void takeLoginSlot(PeerAdmission::Place place) { m_loginPlace = place; }
    void doTransition(EventId event);
    void shutdown() { doTransition(SHUTDOWN); }
    State getState();
    void initiateShutdown();
    void waitForShutdownComplete();
    int addRef();
    int release();
    void setSession(iScsiSession* session);
    void applyParams(iScsiParams& keys);

    void shutdownRecv();
    void shutdownSend();
    void forceClose();
    bool closeSocket();
    // Waits the time out; ends early when the connection stops or its socket is closed.
    void pause(uint32_t ms);
    void dump();

    // Receive side (receive thread only).
    uint32_t recvData(void* buffer, uint32_t n);
    uint32_t recvDataBuf(iovec* bufs, int count);
    uint32_t skipData(uint32_t n);
    bool receive();
    void handleFirstLogin(const uint8_t* bhs);
    void handlePdu(const uint8_t* bhs);
    bool takesPdu(iScsiTask* task);

    // Send side (send thread, and the execute thread while the send thread is idle).
    bool send();
    // After a pass of the execute thread; moreWork: it has more to execute.
    void sendFromExecutor(bool moreWork);
    void pingTimeout();
    void logoutReqTimeout();
    void sendAsyncEvent(uint8_t event, uint16_t parameter1, uint16_t parameter2, uint16_t parameter3);
    void startPingTimer();
    void startLogoutTimer();

    EngineLink* server() const { return m_server; }
    iScsiSession* session() const { return m_session.load(); }
    uint32_t id() const { return m_id; }
    uint16_t cid() const { return m_cid; }
    int lastError() const { return m_lastError; }
    const sockaddr_in& peerAddress() const { return m_peer; }
    // The initiator's MaxRecvDataSegmentLength: the largest data segment this target may send.
    uint32_t maxRecvDataSegmentLength() const { return m_maxRecvDataSegmentLength; }
    void setMaxRecvDataSegmentLength(uint32_t length) { m_maxRecvDataSegmentLength = length; }
    void setDigests(uint8_t header, uint8_t data) { m_headerDigest = header; m_dataDigest = data; }
    // StatSN of the next status-bearing response; advances by the given increment.
    uint32_t takeStatSn(uint32_t increment) { return m_statSn.fetch_add(increment); }
    uint32_t statSn() const { return m_statSn.load(); }
    void setStatSn(uint32_t statSn) { m_statSn = statSn; }
    bool isRecvThread() const;
    bool isSendThread() const;
    bool stopRequested() const { return m_stopping.load(); }
    // The peer has closed, or this side has shut the receive direction (receive thread only).
    bool receiveEnded() const;
    int stateValue() const { return m_state.load(); }
    // The final login response went out: from here on a NOP-In cannot overtake it.
    void loginAnswered() { m_loginAnswered = true; }
    void wakeSender() { m_send.release(); }
    int shutdownState() { CritSectionLock guard(m_lock); return m_shutState; }
    bool asyncPending() { std::lock_guard<std::mutex> guard(m_asyncLock); return m_asyncPending; }
    // READ data taken from a device and not yet handed to the socket. A READ that finds no room
    // ahead is refused until the socket takes what came before, which wakes the executor.
    bool takeReadAhead(uint64_t bytes);
    // Whether a READ of that many bytes finds room ahead now; when not, the same wake-up is due.
    bool hasReadAhead(uint64_t bytes);
    void readAheadSent(uint64_t bytes);
    // The largest data segment this target accepts outside login and text.
    uint32_t recvLimit() const { return m_recvLimit; }
    void setRecvLimit(uint32_t limit) { m_recvLimit = limit; }

    static const char* stateName(int state);
    static const char* eventName(int event);

protected:
    ~iScsiConnection() override;

private:
    struct ReadyScan {
        bool busy = false;
        bool full = false;
        bool responsesOnly = true;
        uint64_t dataBytes = 0;
    };
    using Handler = void (iScsiConnection::*)();
    static const Handler TransitionTable[EventCount][StateCount];

    static uint32_t recvWorkerEntry(void* parameter);
    static uint32_t sendWorkerEntry(void* parameter);
    void recvWorker();
    void recvLoop();
    void sendWorker();
    void sendLoop();
    ReadyScan collectReady();
    bool finishPass(const ReadyScan& scan);
    bool sendResponses();
    bool sendTasks(const std::vector<iScsiTask*>& ready);
    // A READ larger than the room still goes when nothing is ahead of it.
    bool roomAhead(uint64_t ahead, uint64_t bytes) const;
    void sendNopIn();
    void holdPing();
    bool pingDue();
    void sendPendingAsync();
    // The whole of bufs, or false when the stop came or the peer stalled (the connection ends).
    bool sendOut(iovec* bufs, int count, SendWatch* watch = nullptr);
    void waiting(long written) override;
    void resumed(long written) override;
    // An immediate command beyond the task pool is answered with a Reject, never dropped.
    void rejectImmediate(const uint8_t* bhs);
    iovec* addRejects(iovec* bufs);
    // loggedIn: the login completed; else the connection ends in login.
    void leaveLogin(bool loggedIn);
    void heardLogin();
    // Time left for the login to complete; Infinite once it has left login.
    uint32_t loginWaitMs() const;
    void loginTimeout();
    void applyPriority(int index, const char* thread);
    void shutdownDirection(int newState);
    void setStateDirect(State state);
    void closeOnUnexpected(EventId event);

    void T3();
    void T4();
    void T5();
    void T6();
    void T7();
    void T9_10();
    void T11();
    void T12();
    void T13();
    void T15_16();
    void T17();

    uint16_t m_cid = 0;
    std::atomic<uint32_t> m_statSn{0};
    uint8_t m_headerDigest = 0;
    uint8_t m_dataDigest = 0;
    uint32_t m_maxRecvDataSegmentLength = 8192;
    uint32_t m_recvLimit;
    std::atomic<int> m_refCount{1};
    EngineLink* m_server;
    std::atomic<iScsiSession*> m_session{nullptr};
    int m_socket = -1;
    bool m_socketOpen = false;
    sockaddr_in m_peer{};
    std::atomic<int> m_lastError{0};
    Thread m_recvThread;
    Thread m_sendThread;
    std::atomic<uint32_t> m_recvTid{0};
    std::atomic<uint32_t> m_sendTid{0};
    Event m_stop{true, false};
    std::atomic<bool> m_stopping{false};
    Semaphore m_send{0, 1};
    int m_shutState = ShutNone;
    std::atomic<int> m_shutdownCounter{0};
    WaitableTimer m_ping{false};
    WaitableTimer m_logoutReq{false};
    uint32_t m_pingDueMs = 0;
    // The ping timer stays armed while PDUs come in, so a PDU costs it no system call: when it
    // fires, the send thread checks whether a BHS arrived since and sets it for the rest.
    std::mutex m_pingLock;
    bool m_pingArmed = false;
    bool m_inPdu = false;
    int64_t m_pingFromMs = 0;
    std::atomic<PeerAdmission::Place> m_loginPlace{0};
    int64_t m_loginDeadlineMs = 0;
    uint32_t m_id;
    CritSection m_lock;
    std::atomic<int> m_state{FREE};
    // The asynchronous message waits here for the send thread, the only writer of the socket.
    std::mutex m_asyncLock;
    bool m_asyncPending = false;
    uint8_t m_asyncPdu[BhsLength] = {};
    // Held by the thread that writes PDUs to the socket.
    std::mutex m_writeLock;
    // A NOP-In that the execute thread's pass found due, for the send thread (write lock).
    bool m_pingOwed = false;
    std::atomic<bool> m_loginAnswered{false};
    std::atomic<uint64_t> m_readAhead{0};
    // A READ was refused for the room ahead: the next send that makes room wakes the executor.
    std::atomic<bool> m_readAheadFull{false};
    // A socket that kept up frees its buffers within moments: their pages stay for the next.
    bool m_dropSentPages = false;
    // What the send thread's finished gathers wrote (write lock).
    uint64_t m_gathered = 0;
    // Where the pace was last judged.
    uint64_t m_paceBytes = 0;
    int64_t m_paceMs = 0;
    // The READs of the send under way, each with where its PDUs begin in the gather.
    std::vector<std::pair<iScsiTask*, uint64_t>> m_sendingReads;
    std::atomic<bool> m_socketKeepsUp{false};
    PendingRejects m_rejects;
    // The writer's lists, kept from pass to pass.
    std::vector<PendingRejects::Reject> m_rejectsSending;
    std::vector<iScsiTask*> m_ready;
    std::vector<iovec> m_sendBufs;
};
