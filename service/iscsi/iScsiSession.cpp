#include "iScsiSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ConfSettings.h"
#include "CrashDump.h"
#include "EngineLog.h"
#include "LogPeer.h"
#include "Parse.h"
#include "SpinSlots.h"
#include "iScsiTarget.h"
#include "iScsiConnection.h"
#include "EngineLink.h"
#include "iScsiTask.h"

namespace {

uint32_t SessionIdCounter = 0;
constexpr uint32_t ExecWakeBaseMs = 5000;
constexpr uint32_t ExecWakeSpread = 499;
constexpr int NiceStepPerPriority = 5;
constexpr int MaxKeyLength = 255;
// At depth 1 the next command comes a round trip after the response went out; the spin covers
// the round trip of a slow link.
constexpr uint32_t ExecSpinUs = 100;

// A quarter of the CPUs; none on a machine with fewer than four.
SpinSlots& execSpinSlots()
{
    static SpinSlots slots(int(std::thread::hardware_concurrency() / 4));
    return slots;
}

// The session whose execute thread runs a pass on this thread.
thread_local const iScsiSession* PassSession = nullptr;

class PassScope {
public:
    explicit PassScope(const iScsiSession* session) { PassSession = session; }
    ~PassScope() { PassSession = nullptr; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
};

// Gives back the reference that a deferred send held on its connection.
class ConnectionRef {
public:
    explicit ConnectionRef(iScsiConnection* connection) : m_connection(connection) {}
    ~ConnectionRef() { m_connection->release(); }
    ConnectionRef(const ConnectionRef&) = delete;
    ConnectionRef& operator=(const ConnectionRef&) = delete;

private:
    iScsiConnection* m_connection;
};

uint32_t nextSessionId(EngineLink* server)
{
    CritSectionLock guard(server->lock());
    return ++SessionIdCounter;
}

}

bool iScsiSession::RemoveConnection::execute()
{
    m_session->doRemoveConnection(m_connection);
    return true;
}

iScsiSession::iScsiSession(EngineLink* server) : m_id(nextSessionId(server)), m_server(server)
{
    m_server->SessionCounter.add(-1);
    ASSERT(m_server != 0);
    ASSERT(m_exec.isOk());
}

iScsiSession::~iScsiSession()
{
    SESS_LOG(2, this, "Session destructor.");
    m_tasks.releaseBuffers();
    setTarget(nullptr);
}

uint32_t iScsiSession::execWorkerEntry(void* parameter)
{
    static_cast<iScsiSession*>(parameter)->execWorker();
    return 0;
}

bool iScsiSession::start()
{
    m_shutdownCounter = 1;
    // The thread may run the session to its end before this call has finished with it.
    addRef();
    Thread thread;
    bool started = thread.start(0, execWorkerEntry, this);
    if (started) {
        CritSectionLock guard(m_lock);
        m_execThread = thread;
    } else {
        SESS_LOG_ALWAYS(this, "CreateThread() failed: %s.", systemErrorText(errno).data());
        // What the thread would have done on its way out: unregister, give back the
        // shutdown's reference and its own.
        initiateShutdown();
        waitForShutdownComplete();
        release();
    }
    release();
    return started;
}

bool iScsiSession::isExecThread() const
{
    return m_execTid.load() == uint32_t(gettid());
}

// Beyond what the execute thread would write itself, the send thread starts at once, so that
// it writes while the pass goes on.
bool iScsiSession::deferSend(iScsiConnection* connection, uint32_t dataBytes)
{
    if (PassSession != this || (m_sendDue && m_sendDue != connection) ||
        m_deferredBytes + dataBytes > iScsiConnection::DirectSendBytes)
        return false;
    if (!m_sendDue)
        connection->addRef();
    m_sendDue = connection;
    m_deferredBytes += dataBytes;
    return true;
}

void iScsiSession::sendDeferred()
{
    while (iScsiConnection* connection = m_sendDue) {
        m_sendDue = nullptr;
        m_deferredBytes = 0;
        ConnectionRef held(connection);
        connection->sendFromExecutor(m_exec.knownState() > 0);
    }
}

void iScsiSession::addConnection(iScsiConnection* connection)
{
    FUNC_TRACE("iScsiSession::addConnection");
    ASSERT(connection->session() == NULL);
    connection->addRef();
    connection->setSession(this);
    CritSectionLock guard(m_lock);
    m_connections.append(connection);
}

void iScsiSession::removeConnection(iScsiConnection* connection)
{
    FUNC_TRACE("iScsiSession::removeConnection");
    ASSERT(connection->session() == this);
    CritSectionLock guard(m_lock);
    connection->unlink();
    connection->setSession(nullptr);
    connection->release();
}

void iScsiSession::doRemoveConnection(iScsiConnection* connection)
{
    FUNC_TRACE("iScsiSession::doRemoveConnection");
    SESS_LOG(2, this, "doRemoveConnection: 0x%x...", connection->id());
    {
        CritSectionLock guard(m_lock);
        m_tasks.abortTasks(connection, nullptr);
        removeConnection(connection);
        if (m_connections.isEmpty())
            initiateShutdown();
    }
    m_server->removeConnection(connection);
    connection->release();
}

void iScsiSession::endTasks(iScsiConnection* connection)
{
    CritSectionLock guard(m_lock);
    if (!connection)
        m_tasksEnded = true;
    for (ListWalk<iScsiTask> walk(m_tasks); walk; walk.advance())
        if (!connection || (*walk)->connection() == connection)
            (*walk)->endWithNexus();
}

void iScsiSession::stop()
{
    FUNC_TRACE("iScsiSession::stop");
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiConnection> walk(m_connections); walk; walk.advance())
        (*walk)->shutdown();
}

void iScsiSession::initiateShutdown()
{
    FUNC_TRACE("iScsiSession::initiateShutdown");
    SESS_LOG(2, this, "Stopping 'execute', 'recv' and 'send' threads belonging to the session...");
    // The stop command may end the session at once: it goes last, under a reference.
    addRef();
    {
        CritSectionLock guard(m_lock);
        for (ListWalk<iScsiConnection> walk(m_connections); walk; walk.advance())
            (*walk)->initiateShutdown();
    }
    queueCommand(new Command(this));
    release();
}

// The execute thread may run the command, and with it the session to its end, before the
// wake-up: the reference keeps the session for the rest of the call.
void iScsiSession::queueCommand(Command* command)
{
    addRef();
    {
        CritSectionLock guard(m_queueLock);
        m_commands.append(command);
        ++m_commandCount;
    }
    m_exec.release();
    release();
}

iScsiSession::Command* iScsiSession::popCommand()
{
    if (m_commandCount.load() == 0)
        return nullptr;
    CritSectionLock guard(m_queueLock);
    --m_commandCount;
    return static_cast<Command*>(m_commands.popFront());
}

void iScsiSession::setInitiator(const String& initiatorName)
{
    m_initiatorName = initiatorName;
    char key[MaxKeyLength + 1];
    std::snprintf(key, sizeof key, "%s,%02X%02X%02X%02X%02X%02X", initiatorName.data(), isid[0], isid[1], isid[2],
                  isid[3], isid[4], isid[5]);
    m_key = key;
    m_deviceSession = HxSessionDescriptor{};
    m_deviceSession.size = sizeof m_deviceSession;
    std::memcpy(m_deviceSession.isid, isid, sizeof isid);
    m_deviceSession.tsih = tsih;
    m_deviceSession.initiatorName = m_initiatorName.data();
    m_deviceSession.session = this;
}

void iScsiSession::setTarget(iScsiTarget* target)
{
    SESS_LOG(3, this, "Set target %s.", target ? target->name().data() : "<null>");
    if (target == m_target)
        return;
    if (target)
        target->addRef();
    iScsiTarget* old = m_target;
    m_target = target;
    if (old)
        old->release();
}

bool iScsiSession::openDevice()
{
    FUNC_TRACE("iScsiSession::openDevice");
    m_deviceOpen = m_target && m_target->openSession(this);
    return m_deviceOpen;
}

// Only a session that opened its target gives the slot back: a failed login never took one.
void iScsiSession::closeDevice()
{
    FUNC_TRACE("iScsiSession::closeDevice");
    if (!m_target || !m_deviceOpen)
        return;
    m_deviceOpen = false;
    m_target->closeSession(this, nexus());
    m_server->applyPendingUpdate(m_target);
}

bool iScsiSession::freeHanged()
{
    FUNC_TRACE("iScsiSession::freeHanged");
    addRef();
    bool result = false;
    {
        CritSectionLock guard(m_lock);
        for (ListWalk<iScsiConnection> walk(m_connections); walk; walk.advance()) {
            result = (*walk)->closeSocket();
            SESS_LOG(1, this, "Connection <%x> stat (%u)", (*walk)->id(), unsigned(result));
        }
    }
    release();
    return result;
}

bool iScsiSession::inLogin()
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiConnection> walk(m_connections); walk; walk.advance()) {
        int state = (*walk)->stateValue();
        if (state == iScsiConnection::XPT_UP || state == iScsiConnection::IN_LOGIN)
            return true;
    }
    return false;
}

void iScsiSession::dump()
{
    CritSectionLock guard(m_lock);
    SESS_LOG(1, this, "Session state dump: ExpCmdSN 0x%x, MaxCmdSN 0x%x", m_tasks.expCmdSn(), m_tasks.maxCmdSn());
    for (ListWalk<iScsiConnection> walk(m_connections); walk; walk.advance())
        (*walk)->dump();
    for (ListWalk<iScsiTask> walk(m_tasks); walk; walk.advance())
        (*walk)->dump();
}

int iScsiSession::addRef()
{
    int count = ++m_refCount;
    SESS_LOG(3, this, "RefCount = %d.", count);
    return count;
}

// Once the count is down another thread's release may free the session: nothing of it is read
// after the decrement.
int iScsiSession::release()
{
    uint32_t id = m_id;
    EngineLink* server = m_server;
    int count = --m_refCount;
    LOG_PEER(3, LogSess, "[%x]: RefCount = %d.", id, count);
    ASSERT(count >= 0);
    if (count == 0) {
        delete this;
        server->SessionCounter.add(1);
    }
    return count;
}

void iScsiSession::waitForShutdownComplete()
{
    FUNC_TRACE("iScsiSession::waitForShutdownComplete");
    BUG_CHECK(server());
    int count = --m_shutdownCounter;
    SESS_LOG(2, this, "waitForShutdown: ShutdownCounter = %d.", count);
    if (count != 0)
        return;
    if (!isExecThread()) {
        Thread thread;
        {
            CritSectionLock guard(m_lock);
            thread = m_execThread;
        }
        SESS_LOG(2, this, "'execute' thread: stopping...");
        int result = thread.isOk() ? waitOne(thread, Infinite) : 0;
        if (result != 0)
            SESS_LOG_ALWAYS(this, "*ERROR* 'execute' thread, waitResult 0x%x. %s.", unsigned(result),
                            systemErrorText(errno).data());
        SESS_LOG(2, this, "'execute' thread: stopped successfully.");
    }
    m_server->removeSession(this);
    {
        CritSectionLock guard(m_server->lock());
        closeDevice();
    }
    release();
}

void iScsiSession::execWorker()
{
    m_execTid = uint32_t(gettid());
    LogPeerScope logPeer(m_logPeer);
    bool failed = false;
    guardThread([this] { execLoop(); },
                [this, &failed](unsigned) {
                    sendDeferred();
                    SESS_LOG_ALWAYS(this, "'exec' thread: Initiating shutdown sequence because of exception.");
                    initiateShutdown();
                    failed = true;
                });
    if (failed)
        removeConnections();
    waitForShutdownComplete();
    release();
}

// After an exception the connections still end through the queue: their removal is run here,
// or they would never let go of the session.
void iScsiSession::removeConnections()
{
    for (;;) {
        while (Command* command = popCommand()) {
            command->execute();
            delete command;
        }
        {
            CritSectionLock guard(m_lock);
            if (m_connections.isEmpty())
                return;
        }
        m_exec.wait(ExecWakeBaseMs);
    }
}

void iScsiSession::execLoop()
{
    int priority = ThreadPriority[2];
    if (priority)
        setpriority(PRIO_PROCESS, id_t(gettid()), -priority * NiceStepPerPriority);
    SESS_LOG(2, this, "Session exec thread priority: %d", priority);
    uint32_t wakeMs = ExecWakeBaseMs + uint32_t(gettid()) % ExecWakeSpread;
    for (bool running = true; running;) {
        spinForCommand();
        int result = m_exec.wait(wakeMs);
        if (result != 0 && result != WaitTimeout) {
            SESS_LOG_ALWAYS(this, "'exec' thread: WaitForSingleObject returned %d: %s.", result,
                            systemErrorText(errno).data());
            initiateShutdown();
            return;
        }
        running = runPass();
    }
}

// A command that arrives while the execute thread spins needs no wake-up of a sleeping thread.
void iScsiSession::spinForCommand()
{
    SpinSlot slot(execSpinSlots());
    if (slot.taken())
        m_exec.spinFor(ExecSpinUs);
}

bool iScsiSession::runPass()
{
    bool running = true;
    {
        PassScope scope(this);
        if (Command* command = popCommand()) {
            running = command->execute();
            delete command;
        } else {
            execute();
        }
    }
    sendDeferred();
    return running;
}

void iScsiSession::execute()
{
    FUNC_TRACE("iScsiSession::execute");
    std::vector<iScsiTask*>& taken = m_taken;
    taken.clear();
    {
        CritSectionLock guard(m_lock);
        size_t room = size_t(m_tasks.poolSize());
        uint32_t expCmdSn = m_tasks.expCmdSn();
        for (ListWalk<iScsiTask> walk(m_tasks); walk && taken.size() < room; walk.advance()) {
            iScsiTask* task = *walk;
            uint32_t state = task->state();
            if (!(state & TaskExecMask) || (state & TaskNotReadyMask))
                continue;
            if (state == ISCSI_TASK_WAIT_4_BUFFER && !task->mayResume())
                continue;
            // An aborted command only ends, whatever its place in the window.
            if (task->immediate() || snDiff(task->cmdSn(), expCmdSn) <= 0 || task->abortRequested())
                taken.push_back(task);
            else
                SESS_LOG(2, this, "Task CmdSn %u will be executed later..", task->cmdSn());
        }
    }
    for (iScsiTask* task : taken) {
        SESS_LOG(2, this, "Executing task: CmdSN %u, ITT 0x%x.", task->cmdSn(), task->itt());
        task->execute();
    }
    // The ready tasks that did not fit run in the next pass, not at the periodic wake.
    if (taken.size() >= size_t(m_tasks.poolSize()))
        m_exec.release();
}
