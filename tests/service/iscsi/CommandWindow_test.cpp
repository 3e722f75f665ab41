#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "ConfSettings.h"
#include "ScsiFixture.h"

namespace {

constexpr uint8_t OpVendorSpecific = 0x1C;
constexpr uint32_t AbortItt = 0x6000;

// next() marks a PDU that did not come with 0xFF, whose opcode bits read as a Reject's.
bool none(const RawInitiator::Pdu& pdu) { return pdu.bhs[0] == 0xFF; }

// A session offered a small window, so that a test can walk all of it.
class CommandWindow : public ScsiFixture {
protected:
    explicit CommandWindow(int window = 8) : m_window(window) {}

    void configure() override
    {
        m_savedPending = MaxPendingRequests;
        MaxPendingRequests = m_window;
    }
    void TearDown() override
    {
        ScsiFixture::TearDown();
        MaxPendingRequests = m_savedPending;
    }

    static uint32_t maxCmdSnOf(const RawInitiator::Pdu& pdu) { return getBe32(pdu.bhs + 32); }
    static uint32_t expCmdSnOf(const RawInitiator::Pdu& pdu) { return getBe32(pdu.bhs + 28); }

    // The window as a NOP-In tells it now.
    RawInitiator::Pdu ping()
    {
        RawInitiator::Pdu pong = request(initiator, OpNopOut, 0x7777);
        EXPECT_EQ(pong.opcode(), OpNopIn);
        return pong;
    }

    // An ABORT TASK for a command that never came, under CmdSN `referenced`.
    void abortMissing(uint32_t referenced)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpTaskMgmtReq, AbortItt, referenced + 1, true);
        bhs[1] = PduFinalBit | 1;
        putBe32(bhs + 20, 0xDEAD0000 | referenced);
        putBe32(bhs + 28, m_expStatSn);
        putBe32(bhs + 32, referenced);
        initiator.send(bhs);
    }

    // A command the target refuses at once, with a Reject.
    void sendRefused(uint32_t cmdSn, uint32_t itt)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpVendorSpecific, itt, cmdSn);
        initiator.send(bhs);
    }

    uint32_t sendTestUnitReady(uint32_t cmdSn, uint32_t itt)
    {
        Command c{std::vector<uint8_t>(6, 0)};
        c.itt = itt;
        uint32_t saved = m_cmdSn;
        m_cmdSn = cmdSn;
        sendCommand(c);
        m_cmdSn = saved;
        return itt;
    }

    // The ITTs of the SCSI responses up to the one for `last`.
    std::set<uint32_t> answersUpTo(uint32_t last)
    {
        std::set<uint32_t> answered;
        for (;;) {
            RawInitiator::Pdu pdu = next();
            if (none(pdu)) {
                ADD_FAILURE() << "no answer for ITT " << last;
                return answered;
            }
            if (pdu.opcode() != OpScsiRsp)
                continue;
            EXPECT_EQ(pdu.bhs[3], ScsiStatusGood);
            answered.insert(getBe32(pdu.bhs + 16));
            if (getBe32(pdu.bhs + 16) == last)
                return answered;
        }
    }

    int m_window;
    int m_savedPending = 0;
};

struct AheadOfAGap {
    const char* name;
    bool abort;
};

class WindowAheadOfAGap : public CommandWindow, public testing::WithParamInterface<AheadOfAGap> {};

}

// Commands that end ahead of a CmdSN gap (a missing one counted as received by its abort, or one
// refused at once) give their places back only as the gap fills: the window never reaches more
// than its size past ExpCmdSN, however many such commands come.
TEST_P(WindowAheadOfAGap, NeverOpensBeyondItsSize)
{
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    uint32_t lost = m_cmdSn++;
    uint32_t maxCmdSn = maxCmdSnOf(ping());
    int rounds = 0;
    for (uint32_t cmdSn = lost + 1; snDiff(maxCmdSn, cmdSn) >= 0 && rounds < 4 * m_window; ++cmdSn, ++rounds) {
        uint8_t answer = GetParam().abort ? OpTaskMgmtRsp : OpReject;
        if (GetParam().abort)
            abortMissing(cmdSn);
        else
            sendRefused(cmdSn, 0x900 + cmdSn);
        RawInitiator::Pdu pdu = next();
        ASSERT_FALSE(none(pdu)) << "no answer for CmdSN " << cmdSn;
        ASSERT_EQ(pdu.opcode(), answer) << "CmdSN " << cmdSn;
        maxCmdSn = maxCmdSnOf(pdu);
    }
    RawInitiator::Pdu gap = ping();
    EXPECT_EQ(expCmdSnOf(gap), lost);
    EXPECT_LE(snDiff(maxCmdSnOf(gap), lost) + 1, m_window) << "after " << rounds << " commands ahead of the gap";

    uint32_t filled = sendTestUnitReady(lost, 0x800);
    answersUpTo(filled);
    RawInitiator::Pdu after = ping();
    EXPECT_EQ(expCmdSnOf(after), lost + uint32_t(m_window));
    EXPECT_EQ(snDiff(maxCmdSnOf(after), expCmdSnOf(after)) + 1, m_window) << "the whole window is open again";
}

const AheadOfAGap AheadOfAGapCases[] = {{"Aborts", true}, {"RefusedCommands", false}};

INSTANTIATE_TEST_SUITE_P(Table, WindowAheadOfAGap, testing::ValuesIn(AheadOfAGapCases),
                         [](const testing::TestParamInfo<AheadOfAGap>& info) { return info.param.name; });

// A second non-immediate command under a CmdSN already queued in the window is ignored: it
// neither runs nor gets an answer.
TEST_F(CommandWindow, DuplicateOfAQueuedCmdSnIsIgnored)
{
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    uint32_t lost = m_cmdSn++;
    uint32_t queued = sendTestUnitReady(lost + 1, 0x801);
    uint32_t duplicate = sendTestUnitReady(lost + 1, 0x802);
    sendTestUnitReady(lost, 0x800);
    uint32_t after = sendTestUnitReady(lost + 2, 0x803);
    m_cmdSn = lost + 3;
    std::set<uint32_t> answered = answersUpTo(after);
    EXPECT_TRUE(inStep());
    EXPECT_EQ(answered.count(queued), 1u);
    EXPECT_EQ(answered.count(duplicate), 0u) << "the duplicate ran";
    EXPECT_EQ(expCmdSnOf(ping()), lost + 3);
}

namespace {

constexpr uint32_t ImmediateLength = 16384;

struct EarlyAnswer {
    const char* name;
    uint8_t opcode;
    uint8_t status;
};

class EarlyAnswerOfACommand : public ScsiFixture, public testing::WithParamInterface<EarlyAnswer> {
protected:
    // The header of the command, its immediate data held back.
    void sendHeader(uint32_t itt)
    {
        uint8_t bhs[BhsLength] = {};
        if (GetParam().opcode == OpScsiCmd) {
            RawInitiator::commandHeader(bhs, OpScsiCmd, itt, m_cmdSn++);
            // A bidirectional command is refused before its data is needed.
            bool bidirectional = GetParam().status == ScsiStatusCheckCondition;
            bhs[1] = uint8_t(PduFinalBit | 0x20 | (bidirectional ? 0x40 : 0) | 1);
            putBe32(bhs + 20, ImmediateLength);
            std::vector<uint8_t> cdb = rw10(0x2A, 512, uint16_t(ImmediateLength / TestScsiDevice::DiskBlockSize));
            std::copy(cdb.begin(), cdb.end(), bhs + 32);
        } else {
            RawInitiator::commandHeader(bhs, GetParam().opcode, itt, m_cmdSn++);
        }
        putBe32(bhs + 28, m_expStatSn);
        bhs[5] = uint8_t(ImmediateLength >> 16);
        bhs[6] = uint8_t(ImmediateLength >> 8);
        bhs[7] = uint8_t(ImmediateLength);
        ASSERT_TRUE(initiator.writeAll(bhs, BhsLength));
    }
};

}

// An initiator may stop sending a command's data once the command is answered (libiscsi cuts
// the PDU short): the answer waits until its immediate data is read, so the stream stays in step
// whether the initiator sends the data or goes on to its next PDU.
TEST_P(EarlyAnswerOfACommand, ComesOnlyAfterItsImmediateDataIsRead)
{
    Keys keys;
    keys.initialR2T = false;
    keys.immediateData = true;
    keys.maxRecvDataSegmentLength = 65536;
    ASSERT_TRUE(loginWith(DiskTarget, keys));
    sendHeader(0x500);
    RawInitiator::Pdu early = next(1000);
    EXPECT_TRUE(none(early)) << "answered before its data was read";
    RawInitiator::Pdu answer = early;
    if (none(early)) {
        std::vector<uint8_t> data(ImmediateLength, 0x3C);
        ASSERT_TRUE(initiator.writeAll(data.data(), data.size()));
        answer = next();
    }
    EXPECT_EQ(answer.opcode(), GetParam().opcode == OpScsiCmd ? OpScsiRsp : OpReject);
    if (GetParam().opcode == OpScsiCmd) {
        EXPECT_EQ(answer.bhs[3], GetParam().status);
    }
    EXPECT_TRUE(inStep()) << "the stream is out of step";
}

const EarlyAnswer EarlyAnswers[] = {
    {"CheckCondition", OpScsiCmd, ScsiStatusCheckCondition},
    {"Reject", OpVendorSpecific, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, EarlyAnswerOfACommand, testing::ValuesIn(EarlyAnswers),
                         [](const testing::TestParamInfo<EarlyAnswer>& info) { return info.param.name; });

namespace {

class WindowOfOne : public CommandWindow {
protected:
    WindowOfOne() : CommandWindow(1) {}
};

}

// A response goes out before its command's place is given back, so with the window used up it
// tells the initiator a closed window: a ping follows with the window open again.
TEST_F(WindowOfOne, ANopInReopensTheWindowThatAResponseClosed)
{
    ASSERT_TRUE(loginWith(DiskTarget, Keys()));
    uint32_t cmdSn = m_cmdSn++;
    sendTestUnitReady(cmdSn, 0x800);
    // The login's last answer closed the window of one too: its ping may come first.
    RawInitiator::Pdu response = next();
    while (response.opcode() == OpNopIn)
        response = next();
    ASSERT_EQ(response.opcode(), OpScsiRsp);
    EXPECT_EQ(snDiff(expCmdSnOf(response), maxCmdSnOf(response)), 1) << "the response closes the window";
    RawInitiator::Pdu nop = next();
    ASSERT_FALSE(none(nop)) << "no NOP-In after the window closed";
    ASSERT_EQ(nop.opcode(), OpNopIn);
    EXPECT_NE(getBe32(nop.bhs + 20), ReservedTag) << "a ping carries a transfer tag of its own";
    EXPECT_EQ(expCmdSnOf(nop), cmdSn + 1);
    EXPECT_EQ(maxCmdSnOf(nop), cmdSn + 1);
}
