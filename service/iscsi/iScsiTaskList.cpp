/*
 * Keeps a session's tasks in CmdSN order, recycles them through a free pool and computes the
 * command window announced to the initiator. A received CmdSN is tested with checkCmdSn and then
 * counted by advanceExpCmdSn; allocateTask supplies the task, and freeCompleted returns it to the
 * pool once its state is DONE. Two counters meet in openWindow: arrivals move ExpCmdSN, ends of
 * commands move m_endsSn, and MaxCmdSN follows whichever allows less. A task's connection pointer
 * doubles as the mark that its end has not been counted yet, which keeps abortTask and
 * freeCompleted from counting it twice.
 */
#include "iScsiTaskList.h"

#include "ConfSettings.h"
#include "EngineLog.h"
#include "Pdu.h"
#include "EngineLink.h"
#include "iScsiSession.h"
#include "iScsiTask.h"

namespace {

constexpr int MinPending = 1;
// The window may not be wider than what m_receivedAhead can span, since every CmdSN received ahead
// has to fit into that set.
constexpr int MaxPending = int(CmdSnSet::Span);
// The pool grows past its normal size on demand, but not without limit.
constexpr int PoolBoundFactor = 4;

iScsiTask* asTask(ListItem* item) { return static_cast<iScsiTask*>(item); }

}

iScsiTaskList::~iScsiTaskList()
{
    for (ListWalk<iScsiTask> walk(*this); walk; walk.advance())
        (*walk)->setConnection(nullptr);
}

int iScsiTaskList::configuredWindow()
{
    int pending = MaxPendingRequests;
    return pending < MinPending ? MinPending : pending > MaxPending ? MaxPending : pending;
}

// With 32 pending requests and a first CmdSN of 100, the normal pool is 64 tasks, its bound 128,
// and MaxCmdSN starts at 131, which makes 32 numbers from 100 on.
void iScsiTaskList::init(iScsiSession* session, uint32_t cmdSn)
{
    m_session = session;
    int pending = configuredWindow();
    m_poolSize = 2 * pending;
    m_poolBound = PoolBoundFactor * pending;
    m_window = pending;
    m_receivedAhead.clear();
    m_expCmdSn = cmdSn;
    m_endsSn = cmdSn + uint32_t(pending) - 1;
    m_maxCmdSn = m_endsSn;
}

iScsiTask* iScsiTaskList::allocateTask(uint32_t cmdSn, bool immediate, uint32_t itt)
{
    FUNC_TRACE("iScsiTaskList::allocateTask");
    // The bound is four windows, so immediate commands may hold three: with a window of 32 the
    // 97th immediate command at once gets no task.
    if (immediate && m_immCount >= m_poolBound - m_window)
        return nullptr;
    iScsiTask* task = asTask(m_free.popFront());
    if (!task) {
        if (m_created >= m_poolBound)
            return nullptr;
        // Tasks are made as the session needs them and kept for reuse: a login needs one.
        if (m_created >= m_poolSize)
            LOG_PEER(1, LogTask, ": Session 0x%x: Allocating an additional task...", m_session->id());
        task = new iScsiTask(m_session);
        ++m_created;
    }
    // A pooled task must come back without state or connection; freeCompleted clears both before
    // it puts the task there.
    ASSERT(task->state() == ISCSI_TASK_UNUSED);
    ASSERT(task->connection() == 0);
    task->reset(cmdSn, immediate, itt, uint32_t(++m_serial));
    if (immediate)
        ++m_immCount;
    ++m_inUse;
    insertByCmdSn(task);
    LOG_PEER(3, LogTask, "[%x,%x,%x]: CmdSn %u allocated.", m_session->id(), task->serial(), itt, cmdSn);
    return task;
}

// Searches from the tail, because commands mostly arrive in order and then fit at the end at once.
// Equal CmdSNs keep their order of arrival, which matters for immediate commands, as they share
// the number of the next ordinary one. Adding 6 to 5, 7 passes over 7 and goes in after 5.
void iScsiTaskList::insertByCmdSn(iScsiTask* task)
{
    for (ListItem* item = last(); item; item = item == first() ? nullptr : item->prev()) {
        if (snDiff(asTask(item)->cmdSn(), task->cmdSn()) > 0)
            continue;
        item->insertAfter(task);
        return;
    }
    pushFront(task);
}

int iScsiTaskList::checkCmdSn(uint32_t cmdSn) const
{
    // Serial number comparison, so the window may cross the wrap from 0xFFFFFFFF to 0. With
    // ExpCmdSN 100 and MaxCmdSN 131, both 99 and 132 are refused.
    if (snDiff(m_maxCmdSn, cmdSn) < 0 || snDiff(cmdSn, m_expCmdSn) < 0)
        return -1;
    if (m_receivedAhead.contains(cmdSn))
        return -1;
    return cmdSn == m_expCmdSn ? 0 : 1;
}

void iScsiTaskList::advanceExpCmdSn(uint32_t cmdSn)
{
    // Expects a number that checkCmdSn accepted; one from outside the window would stay in the set
    // and break its rule.
    if (cmdSn != m_expCmdSn) {
        m_receivedAhead.insert(cmdSn);
        return;
    }
    uint32_t expected = cmdSn + 1;
    // Taking a number also removes it from the set. If 11 and 12 came early and 10 arrives now,
    // ExpCmdSN goes from 10 to 13 in one store.
    while (m_receivedAhead.take(expected))
        ++expected;
    m_expCmdSn = expected;
    openWindow();
}

void iScsiTaskList::commandEnded()
{
    ++m_endsSn;
    openWindow();
}

void iScsiTaskList::openWindow()
{
    // With a window of 4 starting at 1, MaxCmdSN is 4. If 2 and 3 end while 1 is missing, m_endsSn
    // reaches 6 but the limit from ExpCmdSN holds MaxCmdSN at 4. Once 1 arrives, ExpCmdSN is 4,
    // that limit is 7, and MaxCmdSN becomes 6.
    uint32_t windowEnd = m_expCmdSn + uint32_t(m_window) - 1;
    m_maxCmdSn = snDiff(m_endsSn, windowEnd) < 0 ? m_endsSn : windowEnd;
}

bool iScsiTaskList::countAsReceived(uint32_t cmdSn, uint32_t before)
{
    // Both 0 and 1 from checkCmdSn pass, so the missing number may be the next expected one or lie
    // further ahead.
    if (checkCmdSn(cmdSn) < 0 || snDiff(cmdSn, before) >= 0)
        return false;
    advanceExpCmdSn(cmdSn);
    // Its task is done at once, as for any command that ends.
    commandEnded();
    return true;
}

void iScsiTaskList::releaseBuffers()
{
    for (ListWalk<iScsiTask> walk(*this); walk; walk.advance())
        (*walk)->releaseDataBuffer();
}

iScsiTask* iScsiTaskList::findByItt(uint32_t itt) const
{
    for (ListWalk<iScsiTask> walk(*this); walk; walk.advance()) {
        uint32_t state = (*walk)->state();
        // Finished tasks stay in the list until freeCompleted runs, so they are skipped: the
        // initiator may already use their ITT for a new command.
        if ((*walk)->itt() == itt && state != ISCSI_TASK_UNUSED && state != ISCSI_TASK_DONE)
            return *walk;
    }
    return nullptr;
}

bool iScsiTaskList::awaitsData() const
{
    for (ListWalk<iScsiTask> walk(*this); walk; walk.advance()) {
        uint32_t state = (*walk)->state();
        if (state == ISCSI_TASK_WAIT_4_UNSOLICITED || state == ISCSI_TASK_WAIT_4_SOLICITED ||
            state == ISCSI_TASK_SEND_R2T)
            return true;
    }
    return false;
}

void iScsiTaskList::freeCompleted()
{
    FUNC_TRACE("iScsiTaskList::freeCompleted");
    for (ListItem* item = first(); item;) {
        // Taken before the task is unlinked and moved to the other list, after which its links no
        // longer lead through this one.
        ListItem* next = after(item);
        iScsiTask* task = asTask(item);
        if (task->state() == ISCSI_TASK_DONE) {
            // A task without a connection was aborted, and abortTask has already given back its
            // place in the window or its immediate count.
            if (task->connection()) {
                if (task->immediate()) {
                    --m_immCount;
                    ASSERT(m_immCount >= 0);
                } else {
                    commandEnded();
                }
                task->setConnection(nullptr);
            }
            task->setFree();
            task->unlink();
            // The task used last is taken next: its buffers are warm and the others stay unused.
            m_free.pushFront(task);
            --m_inUse;
        }
        item = next;
    }
}

// Ends the task's accounting but leaves it in the list and in m_inUse; freeCompleted collects it
// when its state becomes DONE. A second abort finds no connection and returns false, so the window
// does not open twice.
bool iScsiTaskList::abortTask(iScsiTask* task)
{
    FUNC_TRACE("iScsiTaskList::abortTask");
    if (!task->connection())
        return false;
    LOG_PEER(1, LogTask, "[%x,%x] CmdSn %u, ITT 0x%x - aborted.", m_session->id(), task->serial(), task->cmdSn(),
        task->itt());
    task->dump();
    task->setConnection(nullptr);
    if (task->immediate()) {
        --m_immCount;
        ASSERT(m_immCount >= 0);
    } else {
        commandEnded();
    }
    return true;
}

void iScsiTaskList::abortTasks(iScsiConnection* connection, iScsiTask* except)
{
    FUNC_TRACE("iScsiTaskList::abortTasks");
    if (!m_session)
        return;
    // Takes the session lock itself. The walk is not disturbed by the aborts, since abortTask does
    // not unlink tasks.
    CritSectionLock guard(m_session->lock());
    for (ListWalk<iScsiTask> walk(*this); walk; walk.advance())
        if ((*walk)->connection() == connection && *walk != except)
            abortTask(*walk);
}

void iScsiTaskList::dumpTasks(iScsiTask* except)
{
    FUNC_TRACE("iScsiTaskList::dumpTasks");
    for (ListWalk<iScsiTask> walk(*this); walk; walk.advance()) {
        if (*walk == except)
            continue;
        LOG_PEER(1, LogTask, "[%x,%x] CmdSn %u, ITT 0x%x is not completed.", m_session->id(), (*walk)->serial(),
            (*walk)->cmdSn(), (*walk)->itt());
        (*walk)->dump();
    }
}
