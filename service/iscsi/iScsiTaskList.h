#pragma once
#include <atomic>
#include <cstdint>
#include "CmdSnSet.h"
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

    // The commands a session may have in its window: MaxPendingRequests within its range.
    static int configuredWindow();
    void init(iScsiSession* session, uint32_t cmdSn);
    // Null when the pool has reached its bound; for an immediate command already when only
    // the window's room is left, so that the commands of the window always get a task.
    iScsiTask* allocateTask(uint32_t cmdSn, bool immediate, uint32_t itt);
    // -1 outside the window or received already (a duplicate, ignored), 0 for ExpCmdSN, 1 ahead.
    int checkCmdSn(uint32_t cmdSn) const;
    // Counts a non-immediate command's CmdSN of the window as received: ExpCmdSN moves past a
    // command that arrived in order and past those received ahead of it.
    void advanceExpCmdSn(uint32_t cmdSn);
    // A CmdSN in the window that never arrived and that an abort names counts as received and
    // done; false when it is outside the window, not before `before`, or was received.
    bool countAsReceived(uint32_t cmdSn, uint32_t before);
    iScsiTask* findByItt(uint32_t itt) const;
    // Whether a task waits for Data-Out, which only the receive thread can bring it.
    bool awaitsData() const;
    void freeCompleted();
    // Before the session's members go: a buffer granted later would wake an executor that is gone.
    void releaseBuffers();
    bool abortTask(iScsiTask* task);
    void abortTasks(iScsiConnection* connection, iScsiTask* except);
    void dumpTasks(iScsiTask* except);

    uint32_t expCmdSn() const { return m_expCmdSn.load(); }
    uint32_t maxCmdSn() const { return m_maxCmdSn.load(); }
    int window() const { return m_window; }
    int inUse() const { return m_inUse.load(); }
    int poolSize() const { return m_poolSize; }
    int immCount() const { return m_immCount; }
    int freeCount() const { return m_free.count(); }

private:
    void insertByCmdSn(iScsiTask* task);
    // A command's end gives its place in the window to the next CmdSN.
    void commandEnded();
    void openWindow();

    iScsiSession* m_session = nullptr;
    int m_poolSize = 0;
    int m_poolBound = 0;
    int m_window = 0;
    int m_created = 0;
    ItemList m_free;
    int m_immCount = 0;
    // CmdSNs received ahead of ExpCmdSN, queued or done: a gap that fills moves ExpCmdSN past
    // them, and the same CmdSN arriving again is a duplicate. All lie in the window.
    CmdSnSet m_receivedAhead;
    std::atomic<uint32_t> m_expCmdSn{0};
    // The ends of commands open the window one by one, but never past m_window commands from
    // ExpCmdSN: the ends ahead of a gap wait here until the gap fills.
    uint32_t m_endsSn = 0;
    std::atomic<uint32_t> m_maxCmdSn{0};
    std::atomic<int> m_inUse{0};
    std::atomic<int> m_serial{0};
};
