#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace {

class FullFeature : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_TRUE(loginNormal(initiator));
    }
    RawInitiator::Pdu nop(uint32_t itt, const std::string& data = "")
    {
        return request(initiator, OpNopOut, itt, data);
    }

    RawInitiator initiator;
};

}

TEST_F(FullFeature, NopOutIsEchoedCutToTheInitiatorsSegmentLength)
{
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpNopOut, ReservedTag, m_cmdSn, true);
    std::string ping(100, 'p');
    initiator.send(bhs, ping.data(), uint32_t(ping.size()));
    RawInitiator::Pdu first = nop(7, std::string(20000, 'd'));
    ASSERT_EQ(first.opcode(), OpNopIn) << "the ping answer got no reply of its own";
    EXPECT_EQ(getBe32(first.bhs + 16), 7u);
    EXPECT_EQ(getBe32(first.bhs + 20), ReservedTag);
    EXPECT_EQ(first.data.size(), 8192u);
    EXPECT_EQ(first.data, std::vector<uint8_t>(8192, 'd'));
    RawInitiator::Pdu second = nop(8);
    EXPECT_EQ(getBe32(second.bhs + 24), getBe32(first.bhs + 24) + 1);
}

TEST_F(FullFeature, UnknownOpcodeAndLoginAreRejectedWithTheirHeader)
{
    RawInitiator::Pdu unknown = request(initiator, 0x0C, 9);
    ASSERT_EQ(unknown.opcode(), OpReject);
    EXPECT_EQ(unknown.bhs[2], 5);
    ASSERT_EQ(unknown.data.size(), BhsLength);
    EXPECT_EQ(unknown.data[0] & 0x3F, 0x0C);
    EXPECT_EQ(getBe32(unknown.bhs + 16), ReservedTag);

    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x33, m_cmdSn, 1, 3, true);
    initiator.sendText(bhs, {"MaxBurstLength=512"});
    RawInitiator::Pdu login;
    ASSERT_TRUE(initiator.receive(login));
    EXPECT_EQ(login.opcode(), OpReject);
    EXPECT_EQ(login.bhs[2], 4);
    EXPECT_EQ(nop(10).opcode(), OpNopIn) << "the stream stays aligned";
}

TEST_F(FullFeature, TaskManagementAnswers)
{
    struct {
        uint8_t function;
        uint8_t response;
    } cases[] = {{1, 1}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {14, 5}};
    uint32_t itt = 20;
    for (auto c : cases) {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpTaskMgmtReq, itt++, m_cmdSn, true);
        bhs[1] = 0x80 | c.function;
        putBe32(bhs + 20, 0x1234);
        initiator.send(bhs);
        RawInitiator::Pdu response;
        ASSERT_TRUE(initiator.receive(response));
        EXPECT_EQ(response.opcode(), OpTaskMgmtRsp);
        EXPECT_EQ(response.bhs[2], c.response) << int(c.function);
    }
}

TEST_F(FullFeature, DroppedPdusKeepTheStreamAligned)
{
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpSnackReq, 0x55, m_cmdSn, true);
    initiator.send(bhs, "snack-data", 10);
    RawInitiator::commandHeader(bhs, OpDataOut, 0x56, m_cmdSn, false);
    std::string data(5000, 'w');
    initiator.send(bhs, data.data(), uint32_t(data.size()));
    RawInitiator::commandHeader(bhs, OpNopOut, 0x57, m_cmdSn + 1000, false);
    initiator.send(bhs, "ahead", 5);
    RawInitiator::commandHeader(bhs, OpNopOut, 0x58, m_cmdSn - 1, false);
    initiator.send(bhs);
    RawInitiator::Pdu answer = nop(0x59);
    EXPECT_EQ(answer.opcode(), OpNopIn);
    EXPECT_EQ(getBe32(answer.bhs + 16), 0x59u) << "nothing came for the dropped PDUs";
}

TEST_F(FullFeature, CommandsInTheWindowAdvanceExpCmdSn)
{
    RawInitiator::Pdu first = request(initiator, OpNopOut, 0x60, "", false);
    EXPECT_EQ(getBe32(first.bhs + 28), m_cmdSn);
    EXPECT_EQ(getBe32(first.bhs + 32) - getBe32(first.bhs + 28) + 1, 63u) << "64 pending, one of them not yet freed";
    RawInitiator::Pdu second = request(initiator, OpNopOut, 0x61, "", false);
    EXPECT_EQ(getBe32(second.bhs + 28), m_cmdSn);
    EXPECT_EQ(getBe32(second.bhs + 32), getBe32(first.bhs + 32) + 1) << "a freed command opens the window by one";
}

TEST_F(FullFeature, DataSegmentAboveTheDeclaredLimitIsRejected)
{
    RawInitiator::Pdu reject = nop(0x70, std::string(70000, 'x'));
    EXPECT_EQ(reject.opcode(), OpReject);
    EXPECT_EQ(nop(0x71).opcode(), OpNopIn);
}

TEST_F(FullFeature, TextOtherThanSendTargetsGetsAnEmptyAnswer)
{
    RawInitiator::Pdu text = request(initiator, OpTextReq, 0x90, std::string("X-Vendor=1") + '\0');
    EXPECT_EQ(text.opcode(), OpTextRsp);
    EXPECT_EQ(text.bhs[1], 0x80);
    EXPECT_EQ(pduDataLength(text.bhs), 0u);
}

struct LogoutCase {
    const char* name;
    uint8_t byte1;
    uint16_t cid;
    uint8_t response;
};

class Logout : public FullFeature, public testing::WithParamInterface<LogoutCase> {};

TEST_P(Logout, IsAnsweredAndEndsTheConnection)
{
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpLogoutReq, 0xA0, m_cmdSn, true);
    bhs[1] = GetParam().byte1;
    putBe16(bhs + 20, GetParam().cid);
    initiator.send(bhs);
    RawInitiator::Pdu response;
    ASSERT_TRUE(initiator.receive(response));
    EXPECT_EQ(response.opcode(), OpLogoutRsp);
    EXPECT_EQ(response.bhs[2], GetParam().response);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

INSTANTIATE_TEST_SUITE_P(Codes, Logout,
                         testing::Values(LogoutCase{"CloseSession", 0x80, 0, 0}, LogoutCase{"CloseConnection", 0x81, 0, 0},
                                         LogoutCase{"ForeignCid", 0x81, 9, 1}, LogoutCase{"Recovery", 0x82, 0, 3},
                                         LogoutCase{"NoFinalBit", 0x00, 0, 3}),
                         [](const testing::TestParamInfo<LogoutCase>& info) { return info.param.name; });

TEST_F(FullFeature, StopAsksTheInitiatorToLogOut)
{
    server.stop();
    RawInitiator::Pdu async;
    ASSERT_TRUE(initiator.receive(async));
    EXPECT_EQ(async.opcode(), OpAsyncMsg);
    EXPECT_EQ(async.bhs[36], 1);
    EXPECT_EQ(getBe16(async.bhs + 42), 5);
    RawInitiator::Pdu logout = request(initiator, OpLogoutReq, 0xB0);
    EXPECT_EQ(logout.opcode(), OpLogoutRsp);
    EXPECT_EQ(getBe32(logout.bhs + 24), getBe32(async.bhs + 24) + 1);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

class Ping : public EngineFixture {
protected:
    Ping() { pingPeriod = 1; }
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_TRUE(loginNormal(initiator));
    }

    RawInitiator initiator;
};

// Each BHS puts the ping off by a whole period; it comes once the connection is idle. A loaded
// machine may stretch a pause past the period: a ping then is due, one sooner is not.
TEST_F(Ping, PdusWithinThePeriodPutThePingOff)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    for (uint32_t i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Clock::time_point sent = Clock::now();
        RawInitiator::Pdu answer = request(initiator, OpNopOut, 0x50 + i);
        if (answer.opcode() == OpNopIn && getBe32(answer.bhs + 16) == ReservedTag) {
            EXPECT_GE(Clock::now() - last, std::chrono::seconds(pingPeriod)) << "a ping within the period of a PDU";
            ASSERT_TRUE(initiator.receive(answer));
        }
        ASSERT_EQ(answer.opcode(), OpNopIn);
        EXPECT_EQ(getBe32(answer.bhs + 16), 0x50 + i);
        last = sent;
    }
    RawInitiator::Pdu ping;
    ASSERT_TRUE(initiator.receive(ping, 20000));
    ASSERT_EQ(ping.opcode(), OpNopIn);
    EXPECT_EQ(getBe32(ping.bhs + 16), ReservedTag);
}

TEST_F(Ping, IdleConnectionGetsANopInThatItsAnswerDoesNotTurnIntoATask)
{
    RawInitiator::Pdu ping;
    ASSERT_TRUE(initiator.receive(ping, 20000));
    ASSERT_EQ(ping.opcode(), OpNopIn);
    EXPECT_EQ(getBe32(ping.bhs + 16), ReservedTag);
    EXPECT_NE(getBe32(ping.bhs + 20), ReservedTag);
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpNopOut, ReservedTag, m_cmdSn, true);
    std::memcpy(bhs + 20, ping.bhs + 20, 4);
    initiator.send(bhs);
    RawInitiator::Pdu answer = request(initiator, OpNopOut, 0x42);
    // Another ping may come first when the period has passed again.
    while (answer.opcode() == OpNopIn && getBe32(answer.bhs + 16) == ReservedTag)
        ASSERT_TRUE(initiator.receive(answer));
    EXPECT_EQ(getBe32(answer.bhs + 16), 0x42u);
    EXPECT_EQ(getBe32(answer.bhs + 24), getBe32(ping.bhs + 24)) << "a ping does not advance StatSN";
}
