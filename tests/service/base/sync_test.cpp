#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "SpinSlots.h"
#include "ThreadState.h"
#include "WaitUntil.h"
#include "common.h"

TEST(Semaphore, MaximumOneCollapsesReleasesIntoOneWake)
{
    Semaphore semaphore(0, 1);
    EXPECT_TRUE(semaphore.release());
    EXPECT_FALSE(semaphore.release());
    EXPECT_FALSE(semaphore.release());
    EXPECT_EQ(waitOne(semaphore, 0), 0);
    EXPECT_EQ(waitOne(semaphore, 20), WaitTimeout);
    EXPECT_TRUE(semaphore.release());
}

TEST(Semaphore, CountsUpToItsMaximum)
{
    Semaphore semaphore(2, 3);
    EXPECT_TRUE(semaphore.release());
    EXPECT_FALSE(semaphore.release());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(waitOne(semaphore, 0), 0);
    EXPECT_EQ(waitOne(semaphore, 0), WaitTimeout);
}

// The futex wait and waitAny share the count: a release wakes whichever waits, once.
TEST(Semaphore, WaitTakesTheCountThatWaitAnyShares)
{
    Semaphore semaphore(0, 1);
    EXPECT_EQ(semaphore.wait(0), WaitTimeout);
    EXPECT_EQ(semaphore.wait(20), WaitTimeout);
    semaphore.release();
    EXPECT_EQ(semaphore.wait(0), 0);
    EXPECT_EQ(waitOne(semaphore, 0), WaitTimeout);
    semaphore.release();
    EXPECT_EQ(waitOne(semaphore, 0), 0);
    EXPECT_EQ(semaphore.wait(0), WaitTimeout);
    for (uint32_t timeout : {Infinite, 5000u}) {
        std::atomic<int> woken{0};
        std::atomic<pid_t> sleeperId{0};
        std::thread sleeper([&] {
            sleeperId = currentThreadId();
            woken = semaphore.wait(timeout) == 0 ? 1 : -1;
        });
        EXPECT_TRUE(waitUntil([&] { return sleeperId != 0 && sleepsInTheKernel(sleeperId); })) << "the wait sleeps";
        EXPECT_TRUE(semaphore.release());
        sleeper.join();
        EXPECT_EQ(woken.load(), 1);
        EXPECT_EQ(semaphore.wait(0), WaitTimeout);
    }
}

// A spin ends when a release comes and leaves the count to the wait after it.
TEST(Semaphore, SpinSeesAReleaseWithoutTakingIt)
{
    Semaphore semaphore(0, 1);
    EXPECT_FALSE(semaphore.spinFor(100));
    std::atomic<bool> spinning{false};
    std::thread releaser([&semaphore, &spinning] {
        while (!spinning)
            std::this_thread::yield();
        semaphore.release();
    });
    spinning = true;
    EXPECT_TRUE(semaphore.spinFor(10 * 1000 * 1000));
    releaser.join();
    EXPECT_TRUE(semaphore.spinFor(0));
    EXPECT_EQ(semaphore.wait(0), 0);
    EXPECT_FALSE(semaphore.spinFor(0));
}

TEST(SpinSlots, HandsOutNoMoreThanItHasAndTakesThemBack)
{
    SpinSlots slots(2);
    {
        SpinSlot first(slots);
        SpinSlot second(slots);
        SpinSlot third(slots);
        EXPECT_TRUE(first.taken());
        EXPECT_TRUE(second.taken());
        EXPECT_FALSE(third.taken());
        EXPECT_EQ(slots.free(), 0);
    }
    EXPECT_EQ(slots.free(), 2);
    for (int count : {0, -1}) {
        SpinSlots none(count);
        EXPECT_FALSE(SpinSlot(none).taken());
        EXPECT_EQ(none.free(), 0);
    }
}

TEST(Event, AutoResetWakesOnceManualStaysSet)
{
    Event automatic(false, false);
    automatic.set();
    automatic.set();
    EXPECT_EQ(waitOne(automatic, 0), 0);
    EXPECT_EQ(waitOne(automatic, 0), WaitTimeout);

    Event manual(true, true);
    EXPECT_EQ(waitOne(manual, 0), 0);
    EXPECT_EQ(waitOne(manual, 0), 0);
    manual.reset();
    EXPECT_EQ(waitOne(manual, 0), WaitTimeout);
}

// Without a waiter its descriptor is left alone; a waiter in waitAny still wakes on set.
TEST(Event, WaitAnyOnlyEventWakesAWaiter)
{
    Event event(true, false, EventPolling::WaitAnyOnly);
    event.set();
    EXPECT_EQ(waitOne(event, 0), 0);
    event.reset();
    EXPECT_EQ(waitOne(event, 0), WaitTimeout);
    pid_t waiter = currentThreadId();
    std::thread setter([&event, waiter] {
        waitUntil([waiter] { return sleepsInTheKernel(waiter); });
        event.set();
    });
    Event stop(true, false);
    Waitable* objects[] = {&stop, &event};
    EXPECT_EQ(waitAny(objects, 2, 5000), 1);
    setter.join();
    event.reset();
    event.set();
    WaitableTimer idle(false);
    Waitable* behindTimer[] = {&idle, &event};
    EXPECT_EQ(waitAny(behindTimer, 2, 5000), 1);
}

TEST(WaitableTimer, FiresOnceAndNotAfterCancel)
{
    WaitableTimer timer(false);
    ASSERT_TRUE(timer.set(10));
    EXPECT_EQ(waitOne(timer, 2000), 0);
    EXPECT_EQ(waitOne(timer, 50), WaitTimeout);

    ASSERT_TRUE(timer.set(30));
    ASSERT_TRUE(timer.cancel());
    EXPECT_EQ(waitOne(timer, 100), WaitTimeout);
}

TEST(WaitAny, ReportsTheFirstSignalledObject)
{
    Event stop(true, false);
    Semaphore work(0, 1);
    Waitable* objects[] = {&stop, &work};
    EXPECT_EQ(waitAny(objects, 2, 0), WaitTimeout);
    work.release();
    EXPECT_EQ(waitAny(objects, 2, 0), 1);
    stop.set();
    work.release();
    EXPECT_EQ(waitAny(objects, 2, 0), 0);
}

// Timers answer only through their descriptors; the objects around them keep their order,
// and a set manual-reset timer needs no readable descriptor to be reported.
TEST(WaitAny, KeepsTheOrderAcrossObjectsThatMustBeAsked)
{
    WaitableTimer expired(false);
    Semaphore work(0, 1);
    Waitable* timerFirst[] = {&expired, &work};
    ASSERT_TRUE(expired.set(1));
    pollfd due{expired.waitFd(), POLLIN, 0};
    ASSERT_EQ(poll(&due, 1, 5000), 1) << "the timer expired";
    work.release();
    EXPECT_EQ(waitAny(timerFirst, 2, 0), 0);
    EXPECT_EQ(waitAny(timerFirst, 2, 0), 1);
    EXPECT_EQ(waitAny(timerFirst, 2, 0), WaitTimeout);

    WaitableTimer idle(false);
    WaitableTimer manual(true);
    ASSERT_TRUE(manual.set(1));
    Waitable* manualOnly[] = {&manual};
    ASSERT_EQ(waitAny(manualOnly, 1, 2000), 0);
    Waitable* idleFirst[] = {&idle, &manual};
    EXPECT_EQ(waitAny(idleFirst, 2, 2000), 1);
}

namespace {

struct Release {
    Semaphore& work;
    pid_t waiter;
};

// Once the waiter sleeps in its wait.
uint32_t releaseLater(void* parameter)
{
    auto* release = static_cast<Release*>(parameter);
    waitUntil([release] { return sleepsInTheKernel(release->waiter); });
    release->work.release();
    return 0;
}

}

TEST(WaitAny, WakesWhenAnotherThreadReleases)
{
    Event stop(true, false);
    Semaphore work(0, 1);
    WaitableTimer idle(false);
    Waitable* objects[] = {&stop, &work, &idle};
    Release release{work, currentThreadId()};
    Thread releaser(0, releaseLater, &release);
    EXPECT_EQ(waitAny(objects, 3, 5000), 1);
    EXPECT_EQ(waitOne(releaser, 5000), 0);
    EXPECT_EQ(waitAny(objects, 3, 0), WaitTimeout);
}

namespace {

std::atomic<bool> releaseWorker{false};

uint32_t waitForRelease(void*)
{
    while (!releaseWorker)
        usleep(1000);
    return 7;
}

uint32_t wakeOnEvent(void* parameter)
{
    return waitOne(*static_cast<Event*>(parameter), Infinite) == 0 ? 3 : 4;
}

}

TEST(Thread, WaitEndsWithTheThreadOrTimesOut)
{
    releaseWorker = false;
    Thread worker(0, waitForRelease, nullptr);
    ASSERT_TRUE(worker.isOk());
    EXPECT_NE(worker.threadId(), 0u);
    EXPECT_EQ(waitOne(worker, 30), WaitTimeout);
    EXPECT_TRUE(worker.isRunning());
    releaseWorker = true;
    EXPECT_EQ(waitOne(worker, 5000), 0);
    EXPECT_EQ(worker.exitCode(), 7u);

    Event stop(true, false);
    Thread stopped(0, wakeOnEvent, &stop);
    Thread copy(stopped);
    stop.set();
    EXPECT_EQ(waitOne(copy, 5000), 0);
    EXPECT_EQ(stopped.exitCode(), 3u);
}

TEST(CountedEvent, IsSetWhileTheCountIsNotNegative)
{
    CountedEvent counter(0);
    EXPECT_EQ(waitOne(counter.event(), 0), 0);
    counter.add(-2);
    EXPECT_EQ(waitOne(counter.event(), 0), WaitTimeout);
    counter.add(1);
    EXPECT_EQ(waitOne(counter.event(), 0), WaitTimeout);
    counter.add(1);
    EXPECT_EQ(waitOne(counter.event(), 0), 0);
}

TEST(CritSection, IsRecursiveAndLeavesItsEntriesOnDestruction)
{
    auto* lock = new CritSection;
    lock->enter();
    {
        CritSectionLock guard(*lock);
        EXPECT_EQ(lock->count(), 2);
    }
    lock->enter();
    EXPECT_EQ(lock->count(), 2);
    delete lock;
}

TEST(Handle, CloseOfAnEmptyOwnerClosesNothing)
{
    Handle handle;
    handle.close();
    EXPECT_FALSE(handle.isOk());
    Semaphore broken(0, 1);
    EXPECT_TRUE(broken.isOk());
}
