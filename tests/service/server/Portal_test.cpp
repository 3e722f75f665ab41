#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "RawInitiator.h"
#include "ConfSettings.h"
#include "WaitUntil.h"
#include "common.h"
#include "iScsiServer.h"

namespace {

class PortalTest : public testing::Test {
protected:
    void SetUp() override
    {
        savedPing = iScsiPingPeriod;
        iScsiPingPeriod = 0;
        server.setNotificationSink([this](int event, const String& text) {
            std::lock_guard<std::mutex> guard(eventsLock);
            events.emplace_back(std::to_string(event) + " " + text.data());
        });
        port = freePort();
    }
    void TearDown() override
    {
        server.stop();
        if (listener.joinable())
            listener.join();
        EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0);
        iScsiPingPeriod = savedPing;
    }
    // The listener is up once it has notified the start.
    bool listen()
    {
        listener = std::thread([this] { server.listenConnections("127.0.0.1", port); });
        return started();
    }
    bool started()
    {
        return waitUntil([this] { return countEvents("6 Service has started") > 0; });
    }
    int countEvents(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(eventsLock);
        int count = 0;
        for (const std::string& event : events)
            count += event == text;
        return count;
    }

    std::mutex eventsLock;
    std::vector<std::string> events;
    iScsiServer server{""};
    std::thread listener;
    int port = 0;
    int savedPing = 0;
};

}

TEST_F(PortalTest, StopEndsTheAcceptLoop)
{
    ASSERT_TRUE(listen());
    server.stop();
    listener.join();
    RawInitiator late;
    EXPECT_FALSE(late.connect(port));
}

TEST_F(PortalTest, FirstPduThatIsNotALoginEndsTheConnectionSilently)
{
    ASSERT_TRUE(listen());
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpNopOut, 1, 0, true);
    ASSERT_TRUE(initiator.send(bhs, "ping", 4));
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

TEST_F(PortalTest, LoginForAnExistingSessionEndsTheConnectionSilently)
{
    ASSERT_TRUE(listen());
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 1, 0, 1, 3, true);
    putBe16(bhs + 14, 0x0003);
    ASSERT_TRUE(initiator.sendText(bhs, {"InitiatorName=iqn.x"}));
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

TEST_F(PortalTest, PeerThatClosesIsCleanedUp)
{
    ASSERT_TRUE(listen());
    {
        RawInitiator initiator;
        ASSERT_TRUE(initiator.connect(port));
    }
    RawInitiator second;
    ASSERT_TRUE(second.connect(port));
    second.shutdownWrite();
    EXPECT_TRUE(second.closedWithoutResponse());
}

TEST_F(PortalTest, MultiplePortalsSkipAnUnbindableRecord)
{
    const String addresses[] = {"192.0.2.1", "127.0.0.1"};
    const int ports[] = {port, port};
    listener = std::thread([&] { server.listenConnectionsMultiple(addresses, ports, 2); });
    ASSERT_TRUE(started());
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpTextReq, 1, 0, true);
    ASSERT_TRUE(initiator.send(bhs));
    EXPECT_TRUE(initiator.closedWithoutResponse());
    server.stop();
    listener.join();
    EXPECT_EQ(countEvents("6 Service has started"), 1);
}
