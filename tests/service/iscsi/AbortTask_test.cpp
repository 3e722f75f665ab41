#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "ScsiFixture.h"

namespace {

constexpr uint8_t TmfFunctionComplete = 0;
constexpr uint8_t TmfTaskDoesNotExist = 1;

class AbortTask : public ScsiFixture {
protected:
    void sendAbort(uint32_t itt, uint32_t referencedItt, uint32_t referencedCmdSn)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpTaskMgmtReq, itt, m_cmdSn, true);
        bhs[1] = PduFinalBit | 1;
        putBe32(bhs + 20, referencedItt);
        putBe32(bhs + 28, m_expStatSn);
        putBe32(bhs + 32, referencedCmdSn);
        initiator.send(bhs);
    }
};

}

// An ABORT TASK sent right behind a WRITE meets the WRITE at any point of its way: either
// the task was aborted and sends nothing, or it completed and the abort finds no task.
TEST_F(AbortTask, ATaskIsEitherAbortedOrCompletedNeverBoth)
{
    Keys keys;
    keys.initialR2T = false;
    keys.immediateData = true;
    ASSERT_TRUE(loginWith(DiskTarget, keys));
    std::vector<uint8_t> data(4096, 0xA5);
    std::set<uint32_t> aborted;
    for (uint32_t round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        uint32_t writeCmdSn = m_cmdSn;
        uint32_t writeItt = sendCommand(write10(round % 64 * 8, 8, 4096), data.data(), 4096);
        sendAbort(0x40000 + round, writeItt, writeCmdSn);
        // Executed after the WRITE: its answer comes after any answer of the WRITE.
        uint32_t turItt = sendCommand(Command{std::vector<uint8_t>(6, 0)});
        int writeResponses = 0;
        int tmfResponse = -1;
        bool turAnswered = false;
        // A WRITE that completed may still be at the device when the TEST UNIT READY answers.
        while (!turAnswered || tmfResponse < 0 || (tmfResponse == TmfTaskDoesNotExist && writeResponses == 0)) {
            RawInitiator::Pdu pdu = next();
            ASSERT_NE(pdu.opcode(), 0xFF) << "an answer is missing";
            uint32_t itt = getBe32(pdu.bhs + 16);
            if (pdu.opcode() == OpTaskMgmtRsp)
                tmfResponse = pdu.bhs[2];
            else if (pdu.opcode() == OpScsiRsp && itt == writeItt)
                ++writeResponses;
            else if (pdu.opcode() == OpScsiRsp && itt == turItt)
                turAnswered = true;
            else if (pdu.opcode() == OpScsiRsp && aborted.count(itt))
                ADD_FAILURE() << "a late response of an aborted WRITE";
        }
        if (tmfResponse == TmfFunctionComplete) {
            EXPECT_EQ(writeResponses, 0) << "an aborted task sends no response";
            aborted.insert(writeItt);
        } else {
            EXPECT_EQ(tmfResponse, TmfTaskDoesNotExist);
            EXPECT_EQ(writeResponses, 1);
        }
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(inStep());
}

// A WRITE aborted while it waits for its Data-Out ends at once: its ITT, taken again by the
// next WRITE, leads that WRITE's data to the new task.
TEST_F(AbortTask, WriteAbortedWhileWaitingForDataFreesItsTag)
{
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    std::vector<uint8_t> data(4096, 0x3C);
    Command c = write10(0, 8, 4096);
    c.itt = 0x4711;
    uint32_t abortedCmdSn = m_cmdSn;
    sendCommand(c);
    ASSERT_EQ(next().opcode(), OpR2T);
    sendAbort(0x4712, c.itt, abortedCmdSn);
    RawInitiator::Pdu answer = next();
    ASSERT_EQ(answer.opcode(), OpTaskMgmtRsp);
    EXPECT_EQ(answer.bhs[2], TmfFunctionComplete);

    sendCommand(c);
    RawInitiator::Pdu r2t = next();
    ASSERT_EQ(r2t.opcode(), OpR2T);
    sendDataOut(c.itt, getBe32(r2t.bhs + 20), 0, 0, data.data(), 4096, true);
    RawInitiator::Pdu rsp = next();
    ASSERT_EQ(rsp.opcode(), OpScsiRsp);
    EXPECT_EQ(rsp.bhs[3], ScsiStatusGood);
    EXPECT_EQ(disk->dispatched(), 1) << "only the second WRITE ran";
}
