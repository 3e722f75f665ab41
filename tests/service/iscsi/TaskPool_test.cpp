#include <gtest/gtest.h>
#include <dirent.h>
#include <set>
#include <vector>

#include "ScsiFixture.h"

namespace {

constexpr uint8_t RejectTooManyImmediate = 6;

class TaskPool : public ScsiFixture {};

int openDescriptors()
{
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder))
            ++count;
        closedir(folder);
    }
    return count;
}

}

// A burst of immediate commands while the device holds the first: those beyond the pool are
// each answered with a Reject that carries their header, the others with their response, and
// the ones that did not fit one execute pass run without waiting for the periodic wake.
TEST_F(TaskPool, EveryImmediateCommandOfABurstIsAnswered)
{
    constexpr uint32_t Commands = 1000;
    constexpr uint32_t FirstItt = 0x10000;
    // Below the execute thread's periodic wake of at least 5 s.
    constexpr int AnswerWithinMs = 3000;
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    disk->holdAtDevice(0x00);
    std::vector<uint8_t> burst(size_t(Commands) * BhsLength);
    for (uint32_t i = 0; i < Commands; ++i)
    {
        uint8_t* bhs = burst.data() + size_t(i) * BhsLength;
        RawInitiator::commandHeader(bhs, OpScsiCmd, FirstItt + i, m_cmdSn, true);
        putBe32(bhs + 20, 0);
    }
    ASSERT_TRUE(initiator.writeAll(burst.data(), burst.size()));
    ASSERT_TRUE(disk->waitUntilHeld());

    std::set<uint32_t> answered;
    int rejected = 0;
    while (answered.size() < Commands) {
        RawInitiator::Pdu pdu = next(AnswerWithinMs);
        if (pdu.opcode() == 0xFF)
            break;
        // The first Reject shows the pool full behind the held command.
        if (pdu.opcode() == OpReject && rejected == 0)
            disk->letGo();
        if (pdu.opcode() == OpScsiRsp) {
            EXPECT_EQ(pdu.bhs[3], ScsiStatusGood);
            answered.insert(getBe32(pdu.bhs + 16));
        } else if (pdu.opcode() == OpReject) {
            EXPECT_EQ(pdu.bhs[2], RejectTooManyImmediate);
            ASSERT_EQ(pdu.data.size(), size_t(BhsLength));
            answered.insert(getBe32(pdu.data.data() + 16));
            ++rejected;
        }
    }
    disk->letGo();
    EXPECT_EQ(answered.size(), size_t(Commands)) << "every command is answered";
    EXPECT_GT(rejected, 0);
    RecordProperty("rejected", rejected);
    EXPECT_TRUE(inStep());
}

// A Reject for an immediate command beyond the pool takes a StatSN of its own, as a response
// does: every status-bearing PDU of the burst is numbered one after the other.
TEST_F(TaskPool, RejectsBeyondThePoolTakeTheirPlaceInTheStatSnSequence)
{
    constexpr uint32_t Commands = 400;
    constexpr uint32_t FirstItt = 0x20000;
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    disk->holdAtDevice(0x00);
    std::vector<uint8_t> burst(size_t(Commands) * BhsLength);
    for (uint32_t i = 0; i < Commands; ++i) {
        uint8_t* bhs = burst.data() + size_t(i) * BhsLength;
        RawInitiator::commandHeader(bhs, OpScsiCmd, FirstItt + i, m_cmdSn, true);
        putBe32(bhs + 20, 0);
        putBe32(bhs + 28, m_expStatSn);
    }
    ASSERT_TRUE(initiator.writeAll(burst.data(), burst.size()));
    ASSERT_TRUE(disk->waitUntilHeld());

    std::vector<uint32_t> statSns;
    int rejected = 0;
    for (uint32_t answered = 0; answered < Commands;) {
        RawInitiator::Pdu pdu = next();
        // next() marks a missing PDU with 0xFF, whose opcode bits read as a Reject's.
        ASSERT_NE(pdu.bhs[0], 0xFF) << "an answer is missing";
        if (pdu.opcode() == OpReject && rejected++ == 0)
            disk->letGo();
        if (pdu.opcode() == OpReject || pdu.opcode() == OpScsiRsp) {
            statSns.push_back(getBe32(pdu.bhs + 24));
            ++answered;
        }
    }
    disk->letGo();
    ASSERT_GT(rejected, 0);
    EXPECT_EQ(statSns.front(), m_expStatSn);
    for (size_t i = 1; i < statSns.size(); ++i)
        ASSERT_EQ(statSns[i], statSns[i - 1] + 1) << "answer " << i;
    m_expStatSn = statSns.back() + 1;
    EXPECT_TRUE(inStep());
}

// The tasks that a burst made wait in the pool without descriptors: after 300 immediate
// commands queued behind a held one, the idle session holds what it held before the burst.
TEST_F(TaskPool, PooledTasksHoldNoDescriptors)
{
    constexpr uint32_t Commands = 300;
    constexpr uint32_t FirstItt = 0x20000;
    // Beyond the service's own descriptors of the session, which come and go with the PDUs.
    constexpr int Slack = 2;
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    ASSERT_TRUE(inStep());
    int idle = openDescriptors();
    disk->holdAtDevice(0x00);
    std::vector<uint8_t> burst(size_t(Commands) * BhsLength);
    for (uint32_t i = 0; i < Commands; ++i) {
        uint8_t* bhs = burst.data() + size_t(i) * BhsLength;
        RawInitiator::commandHeader(bhs, OpScsiCmd, FirstItt + i, m_cmdSn, true);
        putBe32(bhs + 20, 0);
    }
    ASSERT_TRUE(initiator.writeAll(burst.data(), burst.size()));
    ASSERT_TRUE(disk->waitUntilHeld());
    uint32_t answers = 0;
    for (; answers < Commands; ++answers) {
        RawInitiator::Pdu pdu = next();
        if (pdu.opcode() == 0xFF)
            break;
        // The first Reject shows the pool grown to its bound behind the held command.
        if (pdu.opcode() == OpReject)
            disk->letGo();
    }
    disk->letGo();
    EXPECT_EQ(answers, Commands);
    ASSERT_TRUE(inStep());
    EXPECT_LE(openDescriptors(), idle + Slack);
}

// More responses ready at once than one gathered send takes: a second pass sends the rest at
// once, with nothing else to wake the send thread. Echoes larger than the socket's buffers,
// which the initiator does not read yet, keep the send thread while the others pile up.
TEST_F(TaskPool, ResponsesBeyondOneSendListGoOutInTheNextPass)
{
    constexpr uint32_t Echo = 1048576;
    constexpr uint32_t Echoes = 8;
    // With the echoes more than the send list's room of 2 x MaxPendingRequests, within the
    // pool's bound.
    constexpr uint32_t Nops = 150;
    constexpr uint32_t FirstItt = 0x30000;
    Keys keys;
    keys.maxRecvDataSegmentLength = Echo;
    initiator.setReceiveBuffer(4096);
    ASSERT_TRUE(loginWith(DiskTarget, keys));
    std::vector<uint8_t> data(Echo, 0x3C);
    for (uint32_t i = 0; i < Echoes + Nops; ++i) {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpNopOut, FirstItt + i, m_cmdSn, true);
        initiator.send(bhs, data.data(), i < Echoes ? Echo : 0);
    }
    // The TEST UNIT READY after them runs once every NOP-Out before it was read.
    uint32_t turItt = sendCommand(Command{std::vector<uint8_t>(6, 0)});
    ASSERT_TRUE(waitUntil([this] { return disk->dispatched() == 1; }));

    std::set<uint32_t> answered;
    bool turDone = false;
    while (answered.size() < Echoes + Nops || !turDone) {
        RawInitiator::Pdu pdu = next();
        if (pdu.opcode() == 0xFF)
            break;
        if (pdu.opcode() == OpNopIn)
            answered.insert(getBe32(pdu.bhs + 16));
        turDone = turDone || (pdu.opcode() == OpScsiRsp && getBe32(pdu.bhs + 16) == turItt);
    }
    EXPECT_EQ(answered.size(), size_t(Echoes + Nops));
    EXPECT_TRUE(turDone);
}
