#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <vector>

#include "ConfSettings.h"
#include "EngineFakes.h"
#include "HostAddresses.h"
#include "LogMessage.h"
#include "ThreadLog.h"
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

namespace {

// The machine's addresses as a test scripts them; false stands for interfaces that cannot be read.
class ScriptedAddresses : public HostAddressSource {
public:
    bool readIpv4(std::vector<uint32_t>& addresses) override
    {
        addresses = readable ? list : std::vector<uint32_t>();
        return readable;
    }

    std::vector<uint32_t> list;
    bool readable = true;
};

uint32_t ipv4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Level 1 and 2 lines of the server's category reach the test's log.
class ServerLog {
public:
    ServerLog()
    {
        LogLevel = 2;
        LogMask = (LogMask | (1u << LogSrv) | LogMaskNoStderr) & ~LogMaskNoDebugger;
    }
    ~ServerLog()
    {
        LogLevel = m_level;
        LogMask = m_mask;
    }

    ThreadLog log;

private:
    int m_level = LogLevel;
    uint32_t m_mask = LogMask;
};

}

TEST_F(SendTargets, AnyAddressGivesARecordForEveryAddressOfTheMachineInOrder)
{
    ScriptedAddresses addresses;
    addresses.list = {ipv4("192.0.2.9"), ipv4("198.51.100.4"), ipv4("203.0.113.77")};
    server.setHostAddresses(addresses);
    Interface = "0.0.0.0";
    session->discovery = true;
    int length = server.sendTargets(session, "iqn.2026-12.example.halvex:b", buffer, sizeof buffer);
    EXPECT_EQ(records(buffer, length),
              (std::vector<std::string>{"TargetName=iqn.2026-12.example.halvex:b", "TargetAddress=192.0.2.9:3260,1",
                                        "TargetAddress=198.51.100.4:3260,1", "TargetAddress=203.0.113.77:3260,1"}));

    ServerLog capture;
    addresses.readable = false;
    length = server.sendTargets(session, "iqn.2026-12.example.halvex:b", buffer, sizeof buffer);
    EXPECT_EQ(records(buffer, length), (std::vector<std::string>{"TargetName=iqn.2026-12.example.halvex:b"}));
    EXPECT_TRUE(capture.log.contains("*ERROR* gethostbyname() failed!"));
}

TEST(iScsiServer, LocalAddressesAreLoopbackAndTheMachinesOwn)
{
    iScsiServer server{""};
    ScriptedAddresses addresses;
    addresses.list = {ipv4("192.0.2.9"), ipv4("198.51.100.4")};
    server.setHostAddresses(addresses);
    EXPECT_TRUE(server.getLocalAddress(ipv4("127.0.0.1")));
    EXPECT_TRUE(server.getLocalAddress(ipv4("127.3.2.1")));
    EXPECT_TRUE(server.getLocalAddress(ipv4("198.51.100.4")));
    EXPECT_FALSE(server.getLocalAddress(ipv4("192.0.2.10")));

    ServerLog capture;
    addresses.readable = false;
    EXPECT_FALSE(server.getLocalAddress(ipv4("192.0.2.9")));
    EXPECT_TRUE(capture.log.contains("*ERROR* gethostbyname() failed!"));
    EXPECT_FALSE(capture.log.contains("local addr:"));
}
