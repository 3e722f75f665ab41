#include <gtest/gtest.h>
#include <vector>

#include "EngineFakes.h"
#include "common.h"
#include "iScsiConnection.h"
#include "iScsiServer.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"

namespace {

bool drained(iScsiServer& server)
{
    return waitOne(server.SessionCounter.event(), 0) == 0;
}

}

TEST(iScsiServer, TsihIsOddNeverZeroAndWraps)
{
    iScsiServer server("");
    iScsiSession* session = new iScsiSession(&server);
    server.addSession(session);
    EXPECT_EQ(session->tsih, 3);
    server.removeSession(session);
    server.addSession(session);
    EXPECT_EQ(session->tsih, 5);
    for (int i = 0; i < 32765; ++i) {
        server.removeSession(session);
        server.addSession(session);
    }
    EXPECT_EQ(session->tsih, 65535);
    server.removeSession(session);
    server.addSession(session);
    EXPECT_EQ(session->tsih, 1);
    server.removeSession(session);
    server.addSession(session);
    EXPECT_EQ(session->tsih, 3);
    server.removeSession(session);
    session->release();
}

TEST(iScsiServer, LookUpsIgnoreCase)
{
    iScsiServer server("");
    auto* bare = new FakeDevice(&server, "F:");
    server.addDevice(bare);
    FakeDevice* cd = exportFakeDevice(server, "E:", "iqn.2026-12.example.halvex:host.spti.cddvd.e");
    FakeDevice* disk = exportFakeDevice(server, "PhysicalDrive1", "iqn.2026-12.example.halvex:host.disk1");
    EXPECT_EQ(server.findDevice("e:"), cd);
    EXPECT_EQ(server.findDevice("PHYSICALDRIVE1"), disk);
    EXPECT_EQ(server.findDevice("G:"), nullptr);
    EXPECT_EQ(server.findTarget("IQN.2026-12.EXAMPLE.HALVEX:HOST.DISK1"), disk->target());
    EXPECT_EQ(server.findTarget("f:"), nullptr);
    server.removeDevice(disk);
    EXPECT_EQ(server.findDevice("PhysicalDrive1"), nullptr);
    delete disk;
}

TEST(iScsiServer, SessionCounterIsSetExactlyWhenNothingIsAlive)
{
    iScsiServer server("");
    EXPECT_TRUE(drained(server));
    iScsiConnection* connection = new iScsiConnection(&server);
    EXPECT_FALSE(drained(server));
    iScsiSession* session = new iScsiSession(&server);
    connection->release();
    EXPECT_FALSE(drained(server));
    session->release();
    EXPECT_TRUE(drained(server));
}

TEST(iScsiServer, StopTwiceNotifiesEachTime)
{
    std::vector<std::pair<int, std::string>> events;
    iScsiServer server("");
    server.setNotificationSink([&](int event, const String& text) { events.emplace_back(event, text.data()); });
    server.stop();
    server.stop();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, 6);
    EXPECT_EQ(events[1].second, "Service has been shut down");
}

TEST(iScsiServer, DetachAllTargetsDetachesAndDeletesEveryDevice)
{
    iScsiServer server("");
    bool firstDeleted = false;
    bool secondDeleted = false;
    FakeDevice* first = exportFakeDevice(server, "E:", "iqn.2026-12.example.halvex:t1", &firstDeleted);
    server.addDevice(new FakeDevice(&server, "F:", &secondDeleted));
    iScsiTarget* target = first->target();
    target->addRef();
    server.detachAllTargets();
    EXPECT_TRUE(firstDeleted);
    EXPECT_TRUE(secondDeleted);
    EXPECT_EQ(target->device(), nullptr);
    EXPECT_FALSE(target->isActive());
    EXPECT_EQ(server.findDevice("E:"), nullptr);
    target->release();
}
