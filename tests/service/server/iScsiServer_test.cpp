#include <gtest/gtest.h>
#include <vector>

#include "ConfSettings.h"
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

namespace {

std::vector<std::string> records(const uint8_t* buffer, int length)
{
    std::vector<std::string> result;
    for (int at = 0; at < length;) {
        std::string record(reinterpret_cast<const char*>(buffer + at));
        result.push_back(record);
        at += int(record.size()) + 1;
    }
    return result;
}

class SendTargets : public testing::Test {
protected:
    void SetUp() override
    {
        savedInterface = Interface;
        savedPort = Port;
        Interface = "192.0.2.7";
        Port = 3260;
        exportFakeDevice(server, "E:", "iqn.2026-12.example.halvex:a");
        exportFakeDevice(server, "F:", "iqn.2026-12.example.halvex:b");
        session = new iScsiSession(&server);
        session->setInitiator("iqn.x");
    }
    void TearDown() override
    {
        session->release();
        Interface = savedInterface;
        Port = savedPort;
    }

    iScsiServer server{""};
    iScsiSession* session = nullptr;
    String savedInterface;
    int savedPort = 0;
    uint8_t buffer[iScsiServer::SendTargetsBufferSize];
};

}

TEST_F(SendTargets, AllListsEveryTargetOnlyInADiscoverySession)
{
    EXPECT_EQ(server.sendTargets(session, "All", buffer, sizeof buffer), 0);
    session->discovery = true;
    int length = server.sendTargets(session, "All", buffer, sizeof buffer);
    EXPECT_EQ(records(buffer, length),
              (std::vector<std::string>{"TargetName=iqn.2026-12.example.halvex:a", "TargetAddress=192.0.2.7:3260,1",
                                        "TargetName=iqn.2026-12.example.halvex:b", "TargetAddress=192.0.2.7:3260,1"}));
    EXPECT_EQ(server.sendTargets(session, "", buffer, sizeof buffer), 0) << "a discovery session has no target";
}

TEST_F(SendTargets, AnswerIsCutAtARecordBoundary)
{
    session->discovery = true;
    const int room = int(sizeof "TargetName=iqn.2026-12.example.halvex:a" + sizeof "TargetAddress=192.0.2.7:3260,1" + 5);
    int length = server.sendTargets(session, "All", buffer, room);
    EXPECT_EQ(records(buffer, length),
              (std::vector<std::string>{"TargetName=iqn.2026-12.example.halvex:a", "TargetAddress=192.0.2.7:3260,1"}));
}

TEST_F(SendTargets, AnyAddressStandsForEveryAddressOfTheMachine)
{
    Interface = "0.0.0.0";
    session->discovery = true;
    int length = server.sendTargets(session, "iqn.2026-12.example.halvex:b", buffer, sizeof buffer);
    std::vector<std::string> got = records(buffer, length);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "TargetName=iqn.2026-12.example.halvex:b");
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].rfind("TargetAddress=", 0), 0u);
        EXPECT_NE(got[i].find(":3260,1"), std::string::npos);
        EXPECT_EQ(got[i].find("127."), std::string::npos) << "loopback is not advertised";
    }
}
