#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "EngineFakes.h"
#include "WaitUntil.h"
#include "common.h"
#include "iScsiServer.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"

namespace {

class CountingCommand : public iScsiSession::Command {
public:
    CountingCommand(iScsiSession* session, std::atomic<int>& runs) : Command(session), m_runs(runs) {}
    bool execute() override
    {
        ++m_runs;
        return true;
    }

private:
    std::atomic<int>& m_runs;
};

}

TEST(iScsiSession, KeyIsInitiatorNameAndUpperCaseIsid)
{
    iScsiServer server("");
    iScsiSession* session = new iScsiSession(&server);
    const uint8_t isid[6] = {0x00, 0x02, 0x3D, 0x00, 0x00, 0x01};
    std::copy(isid, isid + 6, session->isid);
    session->tsih = 7;
    session->setInitiator("iqn.x");
    EXPECT_STREQ(session->key().data(), "iqn.x,00023D000001");
    // What plug-in devices are told of the session, in the 64-bit layout.
    const HxSessionDescriptor& descriptor = session->deviceSession();
    EXPECT_EQ(descriptor.size, 40);
    EXPECT_TRUE(std::equal(isid, isid + 6, descriptor.isid));
    EXPECT_EQ(descriptor.tsih, 7);
    EXPECT_STREQ(descriptor.initiatorName, "iqn.x");
    EXPECT_EQ(descriptor.session, session);
    session->release();
}

TEST(iScsiSession, SetTargetCountsReferencesOnce)
{
    iScsiServer server("");
    iScsiTarget* target = exportFakeDevice(server, "E:", "iqn.2026-12.example.halvex:t")->target();
    iScsiSession* session = new iScsiSession(&server);
    session->setTarget(target);
    session->setTarget(target);
    EXPECT_EQ(target->addRef(), 3);
    target->release();
    session->setTarget(nullptr);
    EXPECT_EQ(target->addRef(), 2);
    target->release();
    session->release();
}

TEST(iScsiSession, StopCommandEndsTheExecuteThreadAndUnregisters)
{
    iScsiServer server("");
    FakeDevice* device = exportFakeDevice(server, "E:", "iqn.2026-12.example.halvex:t");
    iScsiSession* session = new iScsiSession(&server);
    session->setTarget(device->target());
    server.addSession(session);
    // The reference that the connection's start gives the session's shutdown.
    session->addRef();
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(session->openDevice());
    std::atomic<int> runs{0};
    session->queueCommand(new CountingCommand(session, runs));
    EXPECT_TRUE(waitUntil([&] { return runs > 0; }));
    session->initiateShutdown();
    ASSERT_EQ(waitOne(server.SessionCounter.event(), 10000), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(device->registered, 1);
    EXPECT_EQ(device->unregistered, 1);
    EXPECT_EQ(device->target()->openSessions(), 0u);
    CritSectionLock guard(server.lock());
    EXPECT_TRUE(server.sessions().isEmpty());
}

namespace {

// Makes every new thread ask for a stack larger than the address space, so that none can start
// whatever the machine's load or limits; the old default comes back at the end.
class UnmappableDefaultStack {
public:
    UnmappableDefaultStack()
    {
        pthread_getattr_default_np(&m_saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 47);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~UnmappableDefaultStack()
    {
        pthread_setattr_default_np(&m_saved);
        pthread_attr_destroy(&m_saved);
    }

private:
    pthread_attr_t m_saved;
};

}

TEST(iScsiSession, AnExecuteThreadThatCannotStartLeavesNoSessionBehind)
{
    iScsiServer server("");
    iScsiSession* session = new iScsiSession(&server);
    server.addSession(session);
    session->addRef();
    bool started;
    {
        UnmappableDefaultStack stack;
        started = session->start();
    }
    if (started) {
        session->initiateShutdown();
        waitOne(server.SessionCounter.event(), 10000);
    }
    ASSERT_FALSE(started) << "the thread started with a stack it cannot have";
    CritSectionLock guard(server.lock());
    EXPECT_TRUE(server.sessions().isEmpty());
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 0), 0);
}
