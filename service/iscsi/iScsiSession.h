#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "CritSection.h"
#include "HalvexProvider.h"
#include "DataBufferBudget.h"
#include "Handle.h"
#include "ItemList.h"
#include "LogPeer.h"
#include "NexusKey.h"
#include "SessionLink.h"
#include "String.h"
#include "iScsiTaskList.h"

class iScsiTarget;
class iScsiConnection;
class EngineLink;

// What a session's connection shares: negotiated values, the initiator, the target, the
// tasks with the command numbering, and the execute thread.
class iScsiSession : public ListItem, public SessionLink {
public:
    // A queued piece of work for the execute thread; the base command stops the thread.
    class Command : public ListItem {
    public:
        explicit Command(iScsiSession* session) : m_session(session) {}
        virtual bool execute() { return false; }

    protected:
        iScsiSession* m_session;
    };

    class RemoveConnection : public Command {
    public:
        RemoveConnection(iScsiSession* session, iScsiConnection* connection)
            : Command(session), m_connection(connection) {}
        bool execute() override;

    private:
        iScsiConnection* m_connection;
    };

    explicit iScsiSession(EngineLink* server);

    bool start();
    void addConnection(iScsiConnection* connection);
    void removeConnection(iScsiConnection* connection);
    void doRemoveConnection(iScsiConnection* connection);
    // The end of a connection (on its receive thread) or, for null, of the whole session (from
    // any thread): what has not reached its device never runs.
    void endTasks(iScsiConnection* connection);
    // Under the session lock.
    bool tasksEnded() const { return m_tasksEnded; }
    void stop();
    void initiateShutdown();
    void queueCommand(Command* command);
    void wakeExecutor() { m_exec.release(); }
    Command* popCommand();
    void setInitiator(const String& initiatorName);
    void setTarget(iScsiTarget* target);
    bool openDevice();
    void closeDevice();
    bool freeHanged();
    // Some connection of the session has not completed its login.
    bool inLogin();
    void dump();
    int addRef();
    int release();
    void waitForShutdownComplete();
    void execute();

    EngineLink* server() const { return m_server; }
    uint32_t id() const { return m_id; }
    CritSection& lock() { return m_lock; }
    iScsiTaskList& tasks() { return m_tasks; }
    DataBufferBudget::Account& bufferAccount() { return m_bufferAccount; }
    const ItemList& connections() const { return m_connections; }
    iScsiTarget* target() const { return m_target; }
    NexusKey nexus() const { return NexusKey{m_key, m_id}; }
    const String& initiatorName() const { return m_initiatorName; }
    const String& key() const { return m_key; }
    // What plug-in devices learn of the session; filled by setInitiator.
    const HxSessionDescriptor& deviceSession() const override { return m_deviceSession; }
    bool isDiscovery() const { return discovery; }
    uint32_t nextTransferTag() { return m_transferTag.fetch_add(2) + 2; }
    bool isExecThread() const;
    // In a pass of the execute thread: a SCSI response with this much data goes out after the
    // pass; false elsewhere.
    bool deferSend(iScsiConnection* connection, uint32_t dataBytes);

    uint8_t isid[6] = {};
    uint16_t tsih = 0;
    uint8_t versionActive = 0;
    uint8_t versionMax = 0;
    uint16_t MaxConnections = 1;
    uint8_t InitialR2T = 0;
    uint8_t ImmediateData = 1;
    uint32_t MaxBurstLength = 262144;
    uint32_t FirstBurstLength = 65536;
    uint16_t DefaultTime2Wait = 2;
    uint16_t DefaultTime2Retain = 1;
    uint16_t MaxOutstandingR2T = 1;
    uint8_t DataPDUInOrder = 1;
    uint8_t DataSequenceInOrder = 1;
    uint8_t ErrorRecoveryLevel = 0;
    bool discovery = false;

protected:
    ~iScsiSession() override;

private:
    static uint32_t execWorkerEntry(void* parameter);
    void execWorker();
    void execLoop();
    void removeConnections();
    // One command or one execute pass, then the responses it deferred.
    bool runPass();
    // A short spin for the next command before the execute thread sleeps.
    void spinForCommand();
    void sendDeferred();

    uint32_t m_id;
    std::atomic<uint32_t> m_transferTag{0};
    String m_initiatorName;
    String m_key;
    HxSessionDescriptor m_deviceSession{};
    std::atomic<int> m_refCount{1};
    EngineLink* m_server;
    iScsiTarget* m_target = nullptr;
    Thread m_execThread;
    std::atomic<uint32_t> m_execTid{0};
    // A session is made where its first connection is accepted: its lines are that peer's.
    const uint32_t m_logPeer = logPeer();
    std::atomic<int> m_shutdownCounter{0};
    CritSection m_lock;
    ItemList m_connections;
    // Before the tasks: a task that still holds buffers gives them back when it is deleted.
    DataBufferBudget::Account m_bufferAccount;
    iScsiTaskList m_tasks;
    // The session has ended: no task of it reaches its device any more (session lock).
    bool m_tasksEnded = false;
    // Under the server lock.
    bool m_deviceOpen = false;
    Semaphore m_exec{0, 1};
    CritSection m_queueLock;
    ItemList m_commands;
    // The queue's length, so that a pass without commands takes no lock; only the execute thread pops.
    std::atomic<int> m_commandCount{0};
    // The execute thread's list of a pass, kept from pass to pass.
    std::vector<iScsiTask*> m_taken;
    // The connection whose responses the execute thread sends after its pass, held by a
    // reference (its thread only).
    iScsiConnection* m_sendDue = nullptr;
    uint64_t m_deferredBytes = 0;
};
