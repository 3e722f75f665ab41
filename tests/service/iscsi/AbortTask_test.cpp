#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "LogLines.h"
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

    // A command under a CmdSN of the test's choosing; the numbering goes on where it was.
    uint32_t sendCommandAt(uint32_t cmdSn, Command c)
    {
        uint32_t saved = m_cmdSn;
        m_cmdSn = cmdSn;
        uint32_t itt = sendCommand(c);
        m_cmdSn = saved;
        return itt;
    }

    static Command testUnitReady() { return Command{std::vector<uint8_t>(6, 0)}; }

    // The SCSI status of `itt`, read past other answers; -1 when it does not come. A response
    // of `never` fails the test.
    int statusOf(uint32_t itt, uint32_t never)
    {
        for (;;) {
            RawInitiator::Pdu pdu = next();
            if (pdu.opcode() == 0xFF)
                return -1;
            uint32_t tag = getBe32(pdu.bhs + 16);
            bool status = pdu.opcode() == OpScsiRsp || (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 0x01));
            if (status && tag == never)
                ADD_FAILURE() << "a response of the aborted command";
            if (status && tag == itt)
                return pdu.bhs[3];
        }
    }

    bool blocksAreZero(uint32_t lba, uint32_t blocks)
    {
        const std::vector<uint8_t>& media = disk->media();
        auto from = media.begin() + long(lba) * TestScsiDevice::DiskBlockSize;
        return std::all_of(from, from + long(blocks) * TestScsiDevice::DiskBlockSize, [](uint8_t b) { return b == 0; });
    }

    Keys immediateWrites()
    {
        Keys keys;
        keys.initialR2T = false;
        keys.immediateData = true;
        return keys;
    }
};

}

// "Function complete" means the WRITE is gone: when the gap before it fills, it does not run,
// and the commands after it do.
TEST_F(AbortTask, WriteAbortedBehindACmdSnGapNeverReachesTheMedium)
{
    ASSERT_TRUE(loginWith(DiskTarget, immediateWrites()));
    std::vector<uint8_t> data(4096, 0xA5);
    uint32_t gap = m_cmdSn++;
    uint32_t writeCmdSn = m_cmdSn;
    uint32_t writeItt = sendCommand(write10(16, 8, 4096), data.data(), 4096);
    sendAbort(0x5000, writeItt, writeCmdSn);
    RawInitiator::Pdu answer = next();
    ASSERT_EQ(answer.opcode(), OpTaskMgmtRsp);
    EXPECT_EQ(answer.bhs[2], TmfFunctionComplete);

    uint32_t turItt = sendCommandAt(gap, testUnitReady());
    EXPECT_EQ(statusOf(turItt, writeItt), ScsiStatusGood);
    uint32_t readItt = sendCommand(read10(16, 8, 4096));
    RawInitiator::Pdu data0 = next();
    ASSERT_EQ(data0.opcode(), OpDataIn) << "the command after the aborted one runs";
    EXPECT_TRUE(std::all_of(data0.data.begin(), data0.data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(getBe32(data0.bhs + 16), readItt);
    EXPECT_TRUE(blocksAreZero(16, 8));
    EXPECT_TRUE(inStep());
}

// Without a gap: a WRITE queued while the device runs the command before it is ended by its
// abort; the command at the device cannot be, and finishes with its answer.
TEST_F(AbortTask, WriteQueuedBehindACommandAtTheDeviceNeverRuns)
{
    ASSERT_TRUE(loginWith(DiskTarget, immediateWrites()));
    disk->holdAtDevice(0x00);
    uint32_t heldCmdSn = m_cmdSn;
    uint32_t heldItt = sendCommand(testUnitReady());
    ASSERT_TRUE(disk->waitUntilHeld());
    std::vector<uint8_t> data(4096, 0x5A);
    uint32_t writeCmdSn = m_cmdSn;
    uint32_t writeItt = sendCommand(write10(32, 8, 4096), data.data(), 4096);
    sendAbort(0x5001, writeItt, writeCmdSn);
    RawInitiator::Pdu queued = next();
    ASSERT_EQ(queued.opcode(), OpTaskMgmtRsp);
    EXPECT_EQ(queued.bhs[2], TmfFunctionComplete);
    sendAbort(0x5002, heldItt, heldCmdSn);
    RawInitiator::Pdu atDevice = next();
    ASSERT_EQ(atDevice.opcode(), OpTaskMgmtRsp);
    EXPECT_EQ(atDevice.bhs[2], TmfTaskDoesNotExist);

    disk->letGo();
    EXPECT_EQ(statusOf(heldItt, writeItt), ScsiStatusGood) << "the command at the device answers";
    EXPECT_TRUE(inStep());
    EXPECT_TRUE(blocksAreZero(32, 8));
    EXPECT_EQ(disk->dispatched(), 1);
}

struct MissingCommand {
    const char* name;
    // RefCmdSN from the CmdSN that was never sent.
    int32_t offset;
    uint8_t response;
};

class AbortMissing : public AbortTask, public testing::WithParamInterface<MissingCommand> {};

// A command lost on its way is aborted by its CmdSN: the CmdSN counts as received and the
// command queued behind the gap runs. Outside the window nothing is there to abort.
TEST_P(AbortMissing, CountsTheCmdSnAsReceivedWhenItIsInTheWindow)
{
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    uint32_t lost = m_cmdSn++;
    uint32_t turItt = sendCommand(testUnitReady());
    sendAbort(0x6000, 0xDEAD, lost + uint32_t(GetParam().offset));
    if (GetParam().response != TmfFunctionComplete)
        sendCommandAt(lost, testUnitReady());
    // The command behind the gap may answer before the abort does.
    int response = -1;
    int status = -1;
    while (response < 0 || status < 0) {
        RawInitiator::Pdu pdu = next();
        ASSERT_NE(pdu.opcode(), 0xFF) << "an answer is missing";
        if (pdu.opcode() == OpTaskMgmtRsp)
            response = pdu.bhs[2];
        else if (pdu.opcode() == OpScsiRsp && getBe32(pdu.bhs + 16) == turItt)
            status = pdu.bhs[3];
    }
    EXPECT_EQ(response, GetParam().response);
    EXPECT_EQ(status, ScsiStatusGood);
    EXPECT_TRUE(inStep());
}

const MissingCommand MissingCommands[] = {
    {"InTheWindow", 0, TmfFunctionComplete},
    {"BeforeTheWindow", -1, TmfTaskDoesNotExist},
    {"AheadOfTheAbort", 2, TmfTaskDoesNotExist},
};

INSTANTIATE_TEST_SUITE_P(Table, AbortMissing, testing::ValuesIn(MissingCommands),
                         [](const testing::TestParamInfo<MissingCommand>& info) { return info.param.name; });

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

// A LOGICAL UNIT RESET changes nothing and says so (function not supported), but first writes
// the session's unfinished tasks to the log: here the command its device holds.
TEST_F(AbortTask, LogicalUnitResetDumpsTheUnfinishedTasks)
{
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    disk->holdAtDevice(0x00);
    uint32_t heldCmdSn = m_cmdSn;
    uint32_t heldItt = sendCommand(testUnitReady());
    ASSERT_TRUE(disk->waitUntilHeld());
    LogLines log;
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpTaskMgmtReq, 0x5100, m_cmdSn, true);
    bhs[1] = PduFinalBit | 5;
    putBe32(bhs + 20, ReservedTag);
    initiator.send(bhs);
    RawInitiator::Pdu answer = next();
    ASSERT_EQ(answer.opcode(), OpTaskMgmtRsp);
    EXPECT_EQ(answer.bhs[2], 5);
    char held[80];
    std::snprintf(held, sizeof held, "CmdSn %u, ITT 0x%x is not completed.", heldCmdSn, heldItt);
    EXPECT_TRUE(log.contains(held)) << log.all();
    EXPECT_FALSE(log.contains("ITT 0x5100 is not completed.")) << "the reset itself is left out";
    disk->letGo();
    EXPECT_EQ(statusOf(heldItt, 0), ScsiStatusGood);
    EXPECT_TRUE(inStep());
}
