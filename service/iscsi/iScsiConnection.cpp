/*
 * Carries one accepted iSCSI connection from its socket to the release of its last reference.
 * Events go through a table of handlers that move the state on, and some of those shut a direction
 * of the socket or start the shutdown. The stop event and the socket shutdown make the send and
 * receive threads leave. A shared counter lets the last leaver wait for the other thread and have
 * the connection removed. The lock m_lock covers the state changes, the socket flags and the
 * thread handles, and references keep the object alive meanwhile.
 */
#include "iScsiConnection.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "ConfSettings.h"
#include "EngineLog.h"
#include "Parse.h"
#include "PeerClose.h"
#include "SocketIo.h"
#include "iScsiParams.h"
#include "EngineLink.h"
#include "iScsiSession.h"

namespace {

// Incremented before use, so the first connection gets id 1.
std::atomic<uint32_t> ConnectionIdCounter{0};

// Indexed by State, so the order must follow that enum; a new state needs its name here and its
// column in the transition table.
const char* const StateNames[] = {"FREE", "XPT_WAIT", "XPT_UP", "IN_LOGIN", "LIN", "IN_LOGOUT", "LOGOUT_REQUESTED",
                                  "CLEANUP_WAIT"};
const char* const EventNames[] = {"CONNECTED", "DISCONNECTED", "LOGIN", "LOGIN_ACCEPT", "LOGIN_REJECT",
                                  "LOGOUT", "SHUTDOWN", "LOGOUT_ACCEPT", "LOGOUT_REJECT"};

// Maps the bits of ShutState to the argument of shutdown(): 1 gives SHUT_RD, 2 gives SHUT_WR and 3
// gives SHUT_RDWR. A 0 would give SHUT_RDWR too, but shutdownRecv() and shutdownSend() add their
// bit before they get here.
int shutHow(int state)
{
    return state == iScsiConnection::ShutRecv ? SHUT_RD : state == iScsiConnection::ShutSend ? SHUT_WR : SHUT_RDWR;
}

}

using C = iScsiConnection;
// Rows follow EventId and columns follow State, so a change in either enum must be made here too.
// A null entry sends the event to closeOnUnexpected(). For example, SHUTDOWN in LIN runs T11,
// while SHUTDOWN in IN_LOGOUT has no entry and is only logged, because the logout already ends the
// connection.
const C::Handler C::TransitionTable[C::EventCount][C::StateCount] = {
    //            FREE     XPT_WAIT XPT_UP   IN_LOGIN LIN         IN_LOGOUT LOGOUT_REQ   CLEANUP_WAIT
    /* CONNECTED */ {&C::T3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* DISCONN.  */ {nullptr, nullptr, &C::T6, nullptr, &C::T15_16, nullptr, &C::T15_16, nullptr},
    /* LOGIN     */ {nullptr, nullptr, &C::T4, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* LOGIN_ACC */ {nullptr, nullptr, nullptr, &C::T5, nullptr, nullptr, nullptr, nullptr},
    /* LOGIN_REJ */ {nullptr, nullptr, nullptr, &C::T7, nullptr, nullptr, nullptr, nullptr},
    /* LOGOUT    */ {nullptr, nullptr, nullptr, nullptr, &C::T9_10, nullptr, &C::T9_10, nullptr},
    /* SHUTDOWN  */ {&C::T6, nullptr, &C::T6, &C::T6, &C::T11, nullptr, &C::T12, &C::T6},
    /* LOGOUT_AC */ {nullptr, nullptr, nullptr, nullptr, nullptr, &C::T13, nullptr, nullptr},
    /* LOGOUT_RJ */ {nullptr, nullptr, nullptr, nullptr, nullptr, &C::T17, nullptr, nullptr},
};

const char* iScsiConnection::stateName(int state)
{
    // The range check matters because the argument is a plain int: a value outside the enum gives
    // "?" instead of a read past the array.
    return state >= 0 && state < StateCount ? StateNames[state] : "?";
}

const char* iScsiConnection::eventName(int event)
{
    return event >= 0 && event < EventCount ? EventNames[event] : "?";
}

iScsiConnection::iScsiConnection(EngineLink* server)
    : m_server(server), m_id(++ConnectionIdCounter)
{
    // Each connection takes one from this counter, and release() gives it back once the object is
    // deleted.
    m_server->SessionCounter.add(-1);
    // The period is in seconds and is kept in milliseconds, so 30 becomes 30000; zero or a
    // negative period gives 0.
    m_pingDueMs = iScsiPingPeriod > 0 ? uint32_t(iScsiPingPeriod) * 1000 : 0;
    m_recvLimit = uint32_t(iScsiMaxReceiveDataSegmentLength);
    ASSERT(m_server != 0);
    ASSERT(m_stop.isOk());
    ASSERT(m_send.isOk());
    ASSERT(m_ping.isOk());
    ASSERT(m_logoutReq.isOk());
}

iScsiConnection::~iScsiConnection()
{
    CONN_LOG(2, this, "Connection destructor.");
    // Matters for a connection that ends before its login completes. After T5 the place is already
    // 0 and this does nothing.
    leaveLogin(false);
    // Both threads have left by now, so nothing else uses the descriptor.
    if (m_socket >= 0)
        ::close(m_socket);
}

void iScsiConnection::start(int socket, const sockaddr_in& peer)
{
    {
        CritSectionLock guard(m_lock);
        m_socket = socket;
        m_socketOpen = true;
        m_peer = peer;
    }
    m_paceMs = monotonicMs();
    // An absolute time, set before the threads exist. Later PDUs do not move it, so a peer cannot
    // stretch its login by sending slowly.
    m_loginDeadlineMs = m_paceMs + m_server->logins().timeoutMs();
    setNoDelay(socket);
    if (!setUnsentLimit(socket, UnsentBytes))
        CONN_LOG(1, this, "Can't limit the socket's unsent data (error %d).", errno);
    int keepAlive = TcpKeepAlivePeriod;
    if (keepAlive) {
        int error = setKeepAlive(socket, unsigned(keepAlive), 200);
        if (error)
            CONN_LOG_ALWAYS(this, "Can't set TCP Keepalive (error %d)!", error);
        else
            CONN_LOG(2, this, "TCP KeepAlive period: %u s.", unsigned(keepAlive));
    }
    iScsiSession* session = new iScsiSession(m_server);
    // Given up when the session's shutdown completes; the initial one is the execute thread's.
    session->addRef();
    session->addConnection(this);
    // A refusal is only remembered here. The threads are started all the same, and the SHUTDOWN
    // event further down ends the connection through the usual path.
    bool stopped = !m_server->addSession(session);
    // Moves FREE to XPT_UP before either thread runs, so the threads find a state in which a LOGIN
    // event has a handler.
    doTransition(CONNECTED);

    // Counted before the threads exist, so an early leaver cannot finish the shutdown alone;
    // one more reference keeps this object while start still uses it.
    m_shutdownCounter += 2;
    addRef();
    addRef();
    addRef();
    Thread sendThread;
    bool sendStarted = sendThread.start(0, sendWorkerEntry, this);
    Thread recvThread;
    // The receive thread is tried only after the send thread has started. So a failed send thread
    // means that neither runs, and two counts are missing instead of one.
    bool recvStarted = sendStarted && recvThread.start(0, recvWorkerEntry, this);
    {
        // The threads may already be running and may read these handles in
        // waitForShutdownComplete(), which takes the same lock.
        CritSectionLock guard(m_lock);
        m_sendThread = sendThread;
        m_recvThread = recvThread;
    }
    if (!sendStarted)
        CONN_LOG_ALWAYS(this, "CreateThread() send failed: %s.", systemErrorText(errno).data());
    else if (!recvStarted)
        CONN_LOG_ALWAYS(this, "CreateThread() recv failed: %s.", systemErrorText(errno).data());
    session->start();
    if (!recvStarted) {
        initiateShutdown();
        // The threads that never ran give up their counts and references here.
        for (int missing = sendStarted ? 1 : 2; missing > 0; --missing) {
            // With both threads missing, the first pass takes the counter from 2 to 1 and returns,
            // and the second reaches 0 and has the connection removed. The third reference taken
            // above keeps the object valid until the release at the end.
            waitForShutdownComplete();
            release();
        }
    } else if (stopped) {
        shutdown();
    }
    release();
}

// Sets the state without the table, so no handler runs and none of its side effects happen.
void iScsiConnection::setStateDirect(State state)
{
    CritSectionLock guard(m_lock);
    m_state = state;
}

iScsiConnection::State iScsiConnection::getState()
{
    CritSectionLock guard(m_lock);
    return State(m_state.load());
}

// Looks up and runs the handler while holding m_lock, so two events cannot interleave. Handlers
// call methods that take m_lock again, so the lock has to be re-entrant.
void iScsiConnection::doTransition(EventId event)
{
    FUNC_TRACE("iScsiConnection::doTransition");
    CritSectionLock guard(m_lock);
    Handler handler = TransitionTable[event][m_state];
    if (!handler) {
        closeOnUnexpected(event);
        return;
    }
    CONN_LOG(1, this, "Event - %s.", eventName(event));
    (this->*handler)();
}

// Pairs that a peer or the timing of a stop can produce end the connection (a logout in
// progress ends it anyway); any other missing entry is a programming error.
void iScsiConnection::closeOnUnexpected(EventId event)
{
    CONN_LOG_ALWAYS(this, "Forbidden transition: event - %s.", eventName(event));
    int state = m_state;
    // A logout already under way keeps its state, and its accept or reject event then moves it on
    // through T13 or T17.
    if (state == IN_LOGOUT)
        return;
    // The connection is already on its way out in these states, so a late event only makes sure
    // that the shutdown has begun.
    if (state == FREE || state == CLEANUP_WAIT) {
        initiateShutdown();
        return;
    }
    BUG_CHECK(0);
}

void iScsiConnection::T3()
{
    m_state = XPT_UP;
    CONN_LOG(1, this, "T3.");
}

void iScsiConnection::T4()
{
    m_state = IN_LOGIN;
    CONN_LOG(1, this, "T4.");
}

void iScsiConnection::T5()
{
    m_state = LIN;
    CONN_LOG(1, this, "T5.");
    leaveLogin(true);
}

// The exchange hands the place back at most once, although both T5 and the destructor come here. A
// connection without a place holds 0 and is skipped.
void iScsiConnection::leaveLogin(bool loggedIn)
{
    if (PeerAdmission::Place place = m_loginPlace.exchange(0))
        m_server->logins().leave(place, monotonicMs(), loggedIn);
}

// A login that goes on keeps its place before silent ones when room is made.
void iScsiConnection::heardLogin()
{
    if (PeerAdmission::Place place = m_loginPlace.load())
        m_server->logins().heard(place, monotonicMs());
}

// Gives the threads a wait limit. A deadline that has passed by 20 ms yields 0; casting the -20
// directly would give a wait of more than four billion milliseconds.
uint32_t iScsiConnection::loginWaitMs() const
{
    int state = m_state;
    if (state != XPT_UP && state != IN_LOGIN)
        return Infinite;
    int64_t left = m_loginDeadlineMs - monotonicMs();
    return left > 0 ? uint32_t(left) : 0;
}

void iScsiConnection::loginTimeout()
{
    CritSectionLock guard(m_lock);
    // Checked again under the lock, since the login may have completed between the end of the wait
    // and this point. The result is then Infinite and the connection goes on.
    if (loginWaitMs() != 0)
        return;
    CONN_LOG_ALWAYS(this, "The login has not completed within %u ms: closing the connection.",
                    m_server->logins().timeoutMs());
    T6();
}

void iScsiConnection::T6()
{
    // The state is set before initiateShutdown(), which reads it: in FREE the send direction is
    // not shut, whereas in XPT_UP or IN_LOGIN it would be.
    m_state = FREE;
    CONN_LOG(1, this, "T6.");
    initiateShutdown();
}

void iScsiConnection::T7()
{
    m_state = FREE;
    CONN_LOG(1, this, "T7.");
    initiateShutdown();
}

void iScsiConnection::T9_10()
{
    m_state = IN_LOGOUT;
    CONN_LOG(1, this, "T9/10.");
    // The logout has come, so the timer that T11 started must not fire any more.
    m_logoutReq.cancel();
}

// A logged-in initiator is asked to log out instead of being cut off: the socket stays open and
// the stop event stays unset. Its logout then arrives as T9/10, and the timer covers an initiator
// that does not answer.
void iScsiConnection::T11()
{
    m_state = LOGOUT_REQUESTED;
    CONN_LOG(1, this, "T11.");
    sendAsyncEvent(1, 0, 0, 5);
    startLogoutTimer();
}

// A repeated SHUTDOWN changes nothing: no second message goes out and the timer is not restarted,
// so repeated requests cannot postpone its end.
void iScsiConnection::T12()
{
    m_state = LOGOUT_REQUESTED;
    CONN_LOG(1, this, "T12.");
}

// Unlike T6 and T7, this does not begin the shutdown. Only the receive direction ends, so output
// can still go out after the logout was accepted.
void iScsiConnection::T13()
{
    m_state = FREE;
    CONN_LOG(1, this, "T13.");
    shutdownRecv();
}

// Ends only receiving; a SHUTDOWN that arrives in CLEANUP_WAIT then runs T6, which starts the
// shutdown.
void iScsiConnection::T15_16()
{
    m_state = CLEANUP_WAIT;
    CONN_LOG(1, this, "T15/16.");
    shutdownRecv();
}

void iScsiConnection::T17()
{
    m_state = CLEANUP_WAIT;
    CONN_LOG(1, this, "T17.");
    shutdownRecv();
}

// Call with m_lock held. The state is recorded even when the socket no longer counts as open, but
// the system call is made only while it does.
void iScsiConnection::shutdownDirection(int newState)
{
    m_shutState = newState;
    if (m_socketOpen)
        ::shutdown(m_socket, shutHow(newState));
}

void iScsiConnection::shutdownRecv()
{
    CritSectionLock guard(m_lock);
    shutdownDirection(m_shutState | ShutRecv);
    // A reader that finds its receive direction shut by this side sees the same error as when the
    // peer has closed.
    m_lastError = PeerClosedError;
}

void iScsiConnection::shutdownSend()
{
    CritSectionLock guard(m_lock);
    shutdownDirection(m_shutState | ShutSend);
}

// The descriptor stays until the destructor: the threads may still be inside a call on
// it, and shutting both directions is what wakes them.
void iScsiConnection::forceClose()
{
    CritSectionLock guard(m_lock);
    if (!m_socketOpen)
        return;
    // Records the send direction as shut. The call after it shuts both directions, whatever the
    // recorded state says about receiving.
    shutdownSend();
    ::shutdown(m_socket, SHUT_RDWR);
    m_socketOpen = false;
}

// Returns true only to the call that actually shut the socket; a later one finds the flag cleared
// and gets false.
bool iScsiConnection::closeSocket()
{
    CritSectionLock guard(m_lock);
    if (!m_socketOpen)
        return false;
    CONN_LOG(1, this, "Close socket.");
    ::shutdown(m_socket, SHUT_RDWR);
    m_socketOpen = false;
    return true;
}

void iScsiConnection::pause(uint32_t ms)
{
    PeerClose closed(m_socket);
    Waitable* objects[] = {&m_stop, &closed};
    waitAny(objects, 2, ms);
}

bool iScsiConnection::isRecvThread() const
{
    // The stored id is 0 until it is set, and gettid() never returns 0, so the answer is false
    // until then.
    return m_recvTid.load() == uint32_t(gettid());
}

bool iScsiConnection::isSendThread() const
{
    return m_sendTid.load() == uint32_t(gettid());
}

// Can be called from any thread and repeatedly: the exchange lets only the first call through. It
// only starts the shutdown and waits for neither thread.
void iScsiConnection::initiateShutdown()
{
    FUNC_TRACE("iScsiConnection::initiateShutdown");
    if (m_stopping.exchange(true))
        return;
    // Set before the lock is taken, so threads waiting on the event wake even if another thread
    // holds the lock for a while.
    m_stop.set();
    CritSectionLock guard(m_lock);
    // The receive thread is not blocked in a read while it runs this, so it needs no waking and
    // leaves the socket as it is.
    if (!m_socketOpen || isRecvThread())
        return;
    if (m_state != FREE && m_state != CLEANUP_WAIT)
        shutdownSend();
    // A blocked read does not see the stop event: shutting the read side wakes it.
    ::shutdown(m_socket, SHUT_RD);
}

// Each leaver calls this once. The counter starts at 2, so the first caller sees 1 and returns,
// and the one that sees 0 waits for the other thread and has the connection removed. A further
// call would take the counter below zero.
void iScsiConnection::waitForShutdownComplete()
{
    FUNC_TRACE("iScsiConnection::waitForShutdownComplete");
    BUG_CHECK(server());
    int count = --m_shutdownCounter;
    CONN_LOG(2, this, "Shutdown counter = %d.", count);
    ASSERT(count >= 0);
    if (count != 0)
        return;
    Thread sendThread;
    Thread recvThread;
    {
        // Copied so that the long waits below run without the lock, which the other thread may
        // need in order to finish.
        CritSectionLock guard(m_lock);
        sendThread = m_sendThread;
        recvThread = m_recvThread;
    }
    // A thread that waited for its own end would never return, so the caller skips itself; the
    // same goes for the receive thread below.
    if (!isSendThread() && sendThread.isOk()) {
        CONN_LOG(2, this, "Waiting for 'send' thread (%x) to stop...", sendThread.threadId());
        int result = waitOne(sendThread, Infinite);
        if (result != 0)
            CONN_LOG_ALWAYS(this, "*ERROR* 'send' thread (%x): waiting failed, waitResult 0x%x. %s.",
                            sendThread.threadId(), unsigned(result), systemErrorText(errno).data());
        CONN_LOG(2, this, "'send' thread: stopped successfully.");
    }
    if (!isRecvThread() && recvThread.isOk()) {
        CONN_LOG(2, this, "Waiting for 'recv' thread (%x) to stop...", recvThread.threadId());
        // The receive thread first gets 5 seconds to leave by itself. After that, forceClose()
        // shuts both directions to wake a blocked call, and the second wait has no limit because
        // the object must not go while the thread runs.
        if (waitOne(recvThread, RecvThreadGraceMs) != 0) {
            CONN_LOG_ALWAYS(this, "*ERROR* 'recv' thread (%x): failed to close the socket gracefully.",
                            recvThread.threadId());
            forceClose();
            CONN_LOG(2, this, "'recv' thread: stopping (2nd run)...");
            int result = waitOne(recvThread, Infinite);
            if (result != 0)
                CONN_LOG_ALWAYS(this, "*ERROR* 'recv' thread: waiting failed, waitResult 0x%x. %s.", unsigned(result),
                                systemErrorText(errno).data());
        }
        CONN_LOG(2, this, "'recv' thread: stopped successfully.");
    }
    // With a session, the removal is queued as a command for it; only a connection without one is
    // removed and released right here.
    if (iScsiSession* owner = session()) {
        owner->queueCommand(new iScsiSession::RemoveConnection(owner, this));
        return;
    }
    m_server->removeConnection(this);
    release();
}

int iScsiConnection::addRef()
{
    int count = ++m_refCount;
    CONN_LOG(3, this, "RefCount = %u.", unsigned(count));
    return count;
}

// Once the count is down another thread's release may free the connection: nothing of it is
// read after the decrement.
int iScsiConnection::release()
{
    uint32_t id = m_id;
    int state = m_state;
    EngineLink* server = m_server;
    int count = --m_refCount;
    LOG_PEER(3, LogConn, "[%x], %s: RefCount = %u.", id, stateName(state), unsigned(count));
    ASSERT(count >= 0);
    if (count == 0) {
        delete this;
        // Uses the copied pointer, as the members are gone. The count goes up only after the
        // destructor has closed the socket.
        server->SessionCounter.add(1);
    }
    return count;
}

// The connection holds one reference on its session. The new one is taken before the pointer is
// published, and the old one is dropped only after the swap. Null detaches the session; setting
// the value already held trips the assert.
void iScsiConnection::setSession(iScsiSession* session)
{
    FUNC_TRACE("iScsiConnection::setSession");
    if (session)
        session->addRef();
    iScsiSession* oldSession = m_session.exchange(session);
    ASSERT(oldSession != session);
    if (oldSession)
        oldSession->release();
}

void iScsiConnection::dump()
{
    CONN_LOG(1, this, "StatSN 0x%x", statSn());
}

namespace {

// Finds the key as sent by the given side or sides, and gives the fallback when it is absent.
uint32_t numericKey(iScsiParams& keys, const char* name, uint32_t senders, uint32_t fallback)
{
    iScsiParam* key = keys.find(name, senders);
    return key ? key->m_value : fallback;
}

// A missing key counts as no digest, as does "None"; any other value gives 1.
uint8_t digestKey(iScsiParams& keys, const char* name)
{
    iScsiParam* key = keys.find(name, KEY_USAGE_BY_BOTH);
    return key && key->m_text.differs("None") ? 1 : 0;
}

}

// Copies the negotiated keys into the session and this connection. The session must be set by
// then, as it is used unchecked. For most keys an absent one keeps the current value, so an
// earlier setting survives.
void iScsiConnection::applyParams(iScsiParams& keys)
{
    FUNC_TRACE("iScsiConnection::applyParams");
    iScsiSession* owner = session();
    iScsiParam* type = keys.find("SessionType", KEY_USAGE_BY_BOTH);
    owner->discovery = type && type->m_text.equals("Discovery");
    // A discovery session gets 1 whatever was negotiated, and an absent key also means 1 instead
    // of the earlier value.
    owner->MaxConnections = owner->discovery ? 1 : uint16_t(numericKey(keys, "MaxConnections", KEY_USAGE_BY_BOTH, 1));
    auto value = [&](const char* name, uint32_t fallback) { return numericKey(keys, name, KEY_USAGE_BY_BOTH, fallback); };
    owner->InitialR2T = uint8_t(value("InitialR2T", owner->InitialR2T));
    owner->ImmediateData = uint8_t(value("ImmediateData", owner->ImmediateData));
    owner->MaxBurstLength = value("MaxBurstLength", owner->MaxBurstLength);
    owner->FirstBurstLength = value("FirstBurstLength", owner->FirstBurstLength);
    owner->DefaultTime2Wait = uint16_t(value("DefaultTime2Wait", owner->DefaultTime2Wait));
    owner->DefaultTime2Retain = uint16_t(value("DefaultTime2Retain", owner->DefaultTime2Retain));
    owner->MaxOutstandingR2T = uint16_t(value("MaxOutstandingR2T", owner->MaxOutstandingR2T));
    owner->DataPDUInOrder = uint8_t(value("DataPDUInOrder", owner->DataPDUInOrder));
    owner->DataSequenceInOrder = uint8_t(value("DataSequenceInOrder", owner->DataSequenceInOrder));
    owner->ErrorRecoveryLevel = uint8_t(value("ErrorRecoveryLevel", owner->ErrorRecoveryLevel));
    m_headerDigest = digestKey(keys, "HeaderDigest");
    m_dataDigest = digestKey(keys, "DataDigest");
    // Each side declares its own value under this one name, so the sender decides which is meant:
    // the initiator's 65536 would limit what is sent to it, while the target's value below limits
    // what is accepted.
    m_maxRecvDataSegmentLength =
        numericKey(keys, "MaxRecvDataSegmentLength", KEY_USAGE_BY_INITIATOR, m_maxRecvDataSegmentLength);
    m_recvLimit = numericKey(keys, "MaxRecvDataSegmentLength", KEY_USAGE_BY_TARGET, m_recvLimit);
}
