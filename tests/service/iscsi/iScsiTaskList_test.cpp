#include <gtest/gtest.h>
#include <vector>

#include "ConfSettings.h"
#include "common.h"
#include "iScsiConnection.h"
#include "iScsiServer.h"
#include "iScsiSession.h"
#include "iScsiTask.h"

namespace {

class TaskListTest : public testing::Test {
protected:
    void init(uint32_t cmdSn, int pending)
    {
        MaxPendingRequests = pending;
        session = new iScsiSession(&server);
        CritSectionLock guard(session->lock());
        session->tasks().init(session, cmdSn);
    }
    void TearDown() override
    {
        MaxPendingRequests = savedPending;
        if (session)
            session->release();
        if (connection)
            connection->release();
    }
    iScsiTask* allocate(uint32_t cmdSn, bool immediate = false, uint32_t itt = 1)
    {
        CritSectionLock guard(session->lock());
        iScsiTask* task = session->tasks().allocateTask(cmdSn, immediate, itt);
        if (task)
            task->setConnection(connection);
        return task;
    }
    // What the receive thread does for a command of the window before its task is made.
    void receive(uint32_t cmdSn)
    {
        CritSectionLock guard(session->lock());
        session->tasks().advanceExpCmdSn(cmdSn);
    }
    std::vector<uint32_t> order()
    {
        std::vector<uint32_t> result;
        for (ListWalk<iScsiTask> walk(session->tasks()); walk; walk.advance())
            result.push_back((*walk)->cmdSn());
        return result;
    }
    void finish(iScsiTask* task)
    {
        CritSectionLock guard(session->lock());
        task->setState(ISCSI_TASK_DONE);
    }

    int savedPending = MaxPendingRequests;
    iScsiServer server{""};
    iScsiSession* session = nullptr;
    iScsiConnection* connection = new iScsiConnection(&server);
};

}

TEST_F(TaskListTest, WindowAcrossTheWrap)
{
    init(0xFFFFFFFE, 6);
    iScsiTaskList& tasks = session->tasks();
    EXPECT_EQ(tasks.maxCmdSn(), 3u);
    struct {
        uint32_t cmdSn;
        int result;
    } cases[] = {{0xFFFFFFFE, 0}, {0xFFFFFFFF, 1}, {0, 1}, {3, 1}, {4, -1}, {0xFFFFFFFD, -1}, {0x7FFFFFFF, -1}};
    for (auto c : cases)
        EXPECT_EQ(tasks.checkCmdSn(c.cmdSn), c.result) << c.cmdSn;
}

TEST_F(TaskListTest, OrdersByCmdSnAcrossTheWrapImmediateAfterEqual)
{
    init(0xFFFFFFFE, 8);
    allocate(1);
    allocate(0xFFFFFFFF);
    allocate(0);
    allocate(0xFFFFFFFE);
    iScsiTask* immediate = allocate(0, true, 9);
    EXPECT_EQ(order(), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 0, 1}));
    ListItem* afterZero = session->tasks().after(session->tasks().after(session->tasks().first()));
    EXPECT_EQ(session->tasks().after(afterZero), immediate);
}

TEST_F(TaskListTest, ExpCmdSnMovesPastCommandsThatArrivedAheadOfAGap)
{
    init(10, 8);
    iScsiTaskList& tasks = session->tasks();
    CritSectionLock guard(session->lock());
    tasks.advanceExpCmdSn(12);
    allocate(12);
    tasks.advanceExpCmdSn(11);
    allocate(11);
    allocate(13, true);
    EXPECT_EQ(tasks.expCmdSn(), 10u);
    tasks.advanceExpCmdSn(10);
    EXPECT_EQ(tasks.expCmdSn(), 13u);
}

TEST_F(TaskListTest, TasksAreMadeAsNeededAndKeptForReuse)
{
    init(0, 64);
    EXPECT_EQ(session->tasks().freeCount(), 0) << "a session that has not asked for a task holds none";
    iScsiTask* first = allocate(0, true, 1);
    finish(first);
    {
        CritSectionLock guard(session->lock());
        session->tasks().freeCompleted();
    }
    EXPECT_EQ(session->tasks().freeCount(), 1);
    EXPECT_EQ(allocate(0, true, 2), first);
}

// Immediate commands may take the pool up to the window's room, which stays for the commands
// of the window.
TEST_F(TaskListTest, PoolGrowsOnDemandUpToItsBound)
{
    init(0, 2);
    EXPECT_EQ(session->tasks().poolSize(), 4);
    testing::internal::CaptureStderr();
    std::vector<iScsiTask*> tasks;
    for (int i = 0; i < 6; ++i)
        tasks.push_back(allocate(uint32_t(i), true, uint32_t(i)));
    EXPECT_EQ(allocate(99, true, 99), nullptr) << "no more immediate commands";
    for (int i = 0; i < 2; ++i)
        tasks.push_back(allocate(uint32_t(i), false, uint32_t(10 + i)));
    std::string log = testing::internal::GetCapturedStderr();
    for (iScsiTask* task : tasks)
        EXPECT_NE(task, nullptr);
    EXPECT_NE(log.find("Allocating an additional task..."), std::string::npos);
    EXPECT_EQ(allocate(2, false, 12), nullptr) << "the pool's bound";
    EXPECT_EQ(session->tasks().inUse(), 8);
}

TEST_F(TaskListTest, FreeingAdvancesMaxCmdSnOncePerNonImmediateTask)
{
    init(5, 4);
    iScsiTaskList& tasks = session->tasks();
    receive(5);
    iScsiTask* command = allocate(5);
    iScsiTask* immediate = allocate(6, true, 2);
    EXPECT_EQ(tasks.immCount(), 1);
    finish(command);
    finish(immediate);
    CritSectionLock guard(session->lock());
    tasks.freeCompleted();
    EXPECT_EQ(tasks.maxCmdSn(), 9u);
    EXPECT_EQ(tasks.immCount(), 0);
    EXPECT_EQ(tasks.inUse(), 0);
    EXPECT_EQ(command->state(), ISCSI_TASK_UNUSED);
    EXPECT_EQ(command->connection(), nullptr);
}

TEST_F(TaskListTest, AbortedTaskCompletesSilentlyAndCountsOnce)
{
    init(5, 4);
    iScsiTaskList& tasks = session->tasks();
    receive(5);
    iScsiTask* task = allocate(5);
    CritSectionLock guard(session->lock());
    task->setState(ISCSI_TASK_AT_DEVICE);
    EXPECT_TRUE(tasks.abortTask(task));
    EXPECT_FALSE(tasks.abortTask(task));
    EXPECT_EQ(tasks.maxCmdSn(), 9u);
    task->setState(ISCSI_TASK_SEND_NOP_IN);
    EXPECT_EQ(task->state(), ISCSI_TASK_DONE);
    tasks.freeCompleted();
    EXPECT_EQ(tasks.maxCmdSn(), 9u);
    EXPECT_EQ(tasks.inUse(), 0);
}

TEST_F(TaskListTest, ReceiveEventFollowsTheStateGroups)
{
    init(0, 4);
    iScsiTask* task = allocate(0);
    CritSectionLock guard(session->lock());
    struct {
        uint32_t state;
        bool receives;
    } cases[] = {{ISCSI_TASK_IN_LOGIN, true}, {ISCSI_TASK_EXEC_LOGOUT, false}, {ISCSI_TASK_WAIT_4_SOLICITED, true},
                 {ISCSI_TASK_AT_DEVICE, false}, {ISCSI_TASK_SEND_TEXT_RSP, false}, {ISCSI_TASK_DONE, true}};
    for (auto c : cases) {
        task->setState(c.state);
        EXPECT_EQ(waitOne(task->receiveEvent(), 0) == 0, c.receives) << std::hex << c.state;
    }
}

TEST_F(TaskListTest, FindByIttSkipsFinishedTasks)
{
    init(0, 4);
    iScsiTask* first = allocate(0, false, 7);
    iScsiTask* second = allocate(1, false, 7);
    CritSectionLock guard(session->lock());
    EXPECT_EQ(session->tasks().findByItt(7), first);
    first->setState(ISCSI_TASK_DONE);
    EXPECT_EQ(session->tasks().findByItt(7), second);
    EXPECT_EQ(session->tasks().findByItt(8), nullptr);
}
