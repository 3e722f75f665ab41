#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "ItemList.h"

class iScsiConnection;
class iScsiSession;
class iScsiTask;

// A session's tasks in CmdSN order, the free pool and the command window.
// Everything here runs under the session lock unless said otherwise.
class iScsiTaskList : public ItemList {
public:
    iScsiTaskList() = default;
    ~iScsiTaskList() override;

    void init(iScsiSession* session, uint32_t cmdSn);
    // Null when the pool has reached its bound; for an immediate command already when only
    // the window's room is left, so that the commands of the window always get a task.
    iScsiTask* allocateTask(uint32_t cmdSn, bool immediate, uint32_t itt);
    int checkCmdSn(uint32_t cmdSn) const;
    // Moves ExpCmdSN past a command that arrived in order and past those queued behind it.
    void advanceExpCmdSn(uint32_t cmdSn);
    // A CmdSN in the window that never arrived and that an abort names counts as received and
    // done; false when it is outside the window, not before `before`, or was received.
    bool countAsReceived(uint32_t cmdSn, uint32_t before);
    iScsiTask* findByItt(uint32_t itt) const;
    // Whether a task waits for Data-Out, which only the receive thread can bring it.
    bool awaitsData() const;
    void freeCompleted();
    bool abortTask(iScsiTask* task);
    void abortTasks(iScsiConnection* connection, iScsiTask* except);
    void dumpTasks(iScsiTask* except);

    uint32_t expCmdSn() const { return m_expCmdSn.load(); }
    uint32_t maxCmdSn() const { return m_maxCmdSn.load(); }
    int inUse() const { return m_inUse.load(); }
    int poolSize() const { return m_poolSize; }
    int immCount() const { return m_immCount; }
    int freeCount() const { return m_free.count(); }

private:
    void insertByCmdSn(iScsiTask* task);
    bool received(uint32_t cmdSn) const;
    bool takeReceivedAhead(uint32_t cmdSn);

    iScsiSession* m_session = nullptr;
    int m_poolSize = 0;
    int m_poolBound = 0;
    int m_window = 0;
    int m_created = 0;
    ItemList m_free;
    int m_immCount = 0;
    // CmdSNs ahead of ExpCmdSN whose tasks are gone: a gap that fills moves ExpCmdSN past them,
    // and the same CmdSN arriving again is out of range. At most a window's worth.
    std::vector<uint32_t> m_receivedAhead;
    std::atomic<uint32_t> m_expCmdSn{0};
    std::atomic<uint32_t> m_maxCmdSn{0};
    std::atomic<int> m_inUse{0};
    std::atomic<int> m_serial{0};
};
