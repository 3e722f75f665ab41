#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "ScsiFixture.h"
#include "WaitUntil.h"

namespace {

constexpr uint8_t ScsiReadFlag = 0x40;
constexpr uint8_t ScsiWriteFlag = 0x20;

std::vector<uint8_t> cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = opcode;
    putBe32(cdb.data() + 2, lba);
    putBe16(cdb.data() + 7, blocks);
    return cdb;
}

std::vector<uint8_t> cdb16(uint8_t opcode, uint64_t lba, uint32_t blocks)
{
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = opcode;
    putBe32(cdb.data() + 2, uint32_t(lba >> 32));
    putBe32(cdb.data() + 6, uint32_t(lba));
    putBe32(cdb.data() + 10, blocks);
    return cdb;
}

// The fixture's targets and a RAM disk that many sessions may open at once.
class ConnectionEnd : public ScsiFixture {
protected:
    static constexpr const char* SharedTarget = "iqn.2026-12.example.halvex:test.shared";

    void SetUp() override
    {
        ScsiFixture::SetUp();
        ItemList parameters;
        parameters.append(new ParamItem("sessions", "64"));
        shared = TestScsiDevice::ramDisk(&server, "SHARED0", DiskBlocks, std::move(parameters));
        attach(shared, SharedTarget);
    }

    // Into full feature phase at the shared disk under an initiator name of its own.
    bool loginAs(RawInitiator& peer, const std::string& name)
    {
        if (!peer.connect(port))
            return false;
        RawInitiator::Pdu security = login(peer,
                                           {"InitiatorName=" + name, std::string("TargetName=") + SharedTarget,
                                            "SessionType=Normal", "AuthMethod=None"},
                                           0, 1);
        if (security.opcode() != OpLoginRsp || loginStatus(security) != 0)
            return false;
        RawInitiator::Pdu operational =
            login(peer, {"HeaderDigest=None", "DataDigest=None"}, 1, 3, true, getBe32(security.bhs + 24) + 1);
        for (int round = 0; round < 4 && operational.opcode() == OpLoginRsp && loginStatus(operational) == 0 &&
                            !(operational.bhs[1] & 0x80);
             ++round)
            operational = login(peer, answersTo(operational), 1, 3, true, getBe32(operational.bhs + 24) + 1);
        return operational.opcode() == OpLoginRsp && loginStatus(operational) == 0 && (operational.bhs[1] & 0x80);
    }

    static void sendReads(RawInitiator& peer, uint32_t count)
    {
        for (uint32_t n = 0; n < count; ++n) {
            uint8_t bhs[BhsLength] = {};
            bhs[0] = OpScsiCmd;
            bhs[1] = PduFinalBit | ScsiReadFlag | 1;
            putBe32(bhs + 16, 0x100 + n);
            putBe32(bhs + 20, 4096);
            putBe32(bhs + 24, 1 + n);
            std::vector<uint8_t> cdb = cdb10(0x28, n * 8, 8);
            std::memcpy(bhs + 32, cdb.data(), cdb.size());
            peer.send(bhs);
        }
    }

    // A command whose data, if it writes, goes all as immediate data.
    static void sendCdb(RawInitiator& peer, uint32_t itt, uint32_t cmdSn, const std::vector<uint8_t>& cdb,
                        uint8_t direction, uint32_t bytes, const std::vector<uint8_t>& data = {})
    {
        uint8_t bhs[BhsLength] = {};
        bhs[0] = OpScsiCmd;
        bhs[1] = PduFinalBit | direction | 1;
        putBe32(bhs + 16, itt);
        putBe32(bhs + 20, bytes);
        putBe32(bhs + 24, cmdSn);
        std::memcpy(bhs + 32, cdb.data(), cdb.size());
        peer.send(bhs, data.data(), uint32_t(data.size()));
    }

    // A WRITE(10) or WRITE(16) of 4 KiB, all of it immediate data filled with `fill`.
    static void sendWrite(RawInitiator& peer, uint8_t opcode, uint32_t itt, uint32_t cmdSn, uint32_t lba,
                          uint32_t bytes, uint8_t fill)
    {
        uint16_t blocks = uint16_t(bytes / TestScsiDevice::DiskBlockSize);
        std::vector<uint8_t> cdb = opcode == 0x8A ? cdb16(opcode, lba, blocks) : cdb10(opcode, lba, blocks);
        sendCdb(peer, itt, cmdSn, cdb, ScsiWriteFlag, bytes, std::vector<uint8_t>(bytes, fill));
    }

    // The end of the old nexus as the service sees it: its command at the device holds blocks.
    bool endTaken() const
    {
        return waitUntil([this] { return shared->target()->endedAtDevice().count() == 1; });
    }

    TestScsiDevice* shared = nullptr;
};

enum class End { Fin, Reset, Reinstatement };

struct EndCase {
    const char* name;
    End end;
};

class QueuedAtTheEnd : public ConnectionEnd, public testing::WithParamInterface<EndCase> {};

// A command that the device holds when its connection resets, and one that another initiator
// sends afterwards.
struct HeldCase {
    const char* name;
    std::vector<uint8_t> held;
    std::vector<uint8_t> later;
    uint8_t direction;
    uint32_t bytes;
    bool waits;
};

void PrintTo(const HeldCase& c, std::ostream* out)
{
    *out << c.name;
}

class HeldAtTheEnd : public ConnectionEnd, public testing::WithParamInterface<HeldCase> {};

// Clients that log in, send READs and close at once, many in parallel: every connection and
// session ends (under the address sanitizer: without touching freed memory) and a new client
// is served.
TEST_F(ConnectionEnd, ClientsThatCloseWithReadsInFlightLeaveNothingBehind)
{
    constexpr int Clients = 16;
    constexpr int Rounds = 40;
    constexpr uint32_t MaxReads = 31;
    std::atomic<int> loggedIn{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < Clients; ++client) {
        clients.emplace_back([&, client] {
            std::string name = "iqn.2026-12.example.test:client" + std::to_string(client);
            for (int round = 0; round < Rounds; ++round) {
                RawInitiator peer;
                if (!loginAs(peer, name))
                    continue;
                ++loggedIn;
                sendReads(peer, 1 + uint32_t(client + round) % MaxReads);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(loggedIn.load(), Clients * Rounds);
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0) << "every connection and session ended";
    RawInitiator fresh;
    ASSERT_TRUE(loginAs(fresh, "iqn.2026-12.example.test:fresh"));
    EXPECT_EQ(request(fresh, OpNopOut, 0x7777).opcode(), OpNopIn);
}

// A WRITE with all its data that waits behind a CmdSN gap, then a Data-Out for it: the receive
// thread waits for the task, and the peer's close must still end the connection.
TEST_F(ConnectionEnd, PeerCloseEndsTheWaitForATaskBehindACmdSnGap)
{
    Keys keys;
    keys.initialR2T = false;
    keys.immediateData = true;
    ASSERT_TRUE(loginWith(DiskTarget, keys));
    std::vector<uint8_t> data(4096, 0x5A);
    m_cmdSn += 2;
    uint32_t itt = sendCommand(write10(0, 8, 4096), data.data(), 4096);
    sendDataOut(itt, ReservedTag, 0, 0, data.data(), 512, true);
    initiator.close();
    m_expStatSn = 0;
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0) << "the connection ended on the close";
    EXPECT_EQ(disk->dispatched(), 0);
    ASSERT_TRUE(loginWith(DiskTarget, keys));
    EXPECT_TRUE(inStep());
}

// A WRITE(16) that the device holds and WRITEs queued behind it; then the connection ends (or
// the initiator logs in again with its ISID) and a session writes the same blocks. The held
// command finishes before that write reaches the medium, and the queued ones never run.
TEST_P(QueuedAtTheEnd, CommandsNeverLandOverWritesThatComeAfterTheEnd)
{
    constexpr uint32_t Bytes = 4096;
    const std::string oldName = "iqn.2026-12.example.test:old";
    RawInitiator old;
    ASSERT_TRUE(loginAs(old, oldName));
    shared->holdAtDevice(0x8A);
    sendWrite(old, 0x8A, 0x100, 1, 0, Bytes, 0xA1);
    ASSERT_TRUE(shared->waitUntilHeld());
    sendWrite(old, 0x2A, 0x101, 2, 8, Bytes, 0xA2);
    sendWrite(old, 0x2A, 0x102, 3, 0, Bytes, 0xA3);
    ASSERT_EQ(request(old, OpNopOut, 0x7777).opcode(), OpNopIn) << "the queued WRITEs were read";

    RawInitiator next;
    switch (GetParam().end) {
    case End::Fin:
        old.close();
        ASSERT_TRUE(loginAs(next, "iqn.2026-12.example.test:next"));
        break;
    case End::Reset:
        old.reset();
        ASSERT_TRUE(loginAs(next, "iqn.2026-12.example.test:next"));
        break;
    case End::Reinstatement:
        ASSERT_TRUE(loginAs(next, oldName));
        break;
    }
    // Until then the old WRITE is a live command, which the next one need not follow.
    ASSERT_TRUE(endTaken()) << "the service took the end of the old nexus";
    sendWrite(next, 0x2A, 0x200, 1, 0, 4 * Bytes, 0xB2);
    // Answered while the old command is still held only where the write did not wait for it.
    RawInitiator::Pdu answer;
    bool early = next.receive(answer, 2000);
    shared->letGo();
    if (!early) {
        ASSERT_TRUE(next.receive(answer, 10000));
    }
    ASSERT_EQ(answer.opcode(), OpScsiRsp);
    EXPECT_EQ(answer.bhs[3], ScsiStatusGood);
    next.close();
    ASSERT_EQ(waitOne(server.SessionCounter.event(), 20000), 0) << "every session ended, the old one too";
    const std::vector<uint8_t>& media = shared->media();
    EXPECT_TRUE(std::all_of(media.begin(), media.begin() + 4 * Bytes, [](uint8_t b) { return b == 0xB2; }))
        << "old data over the acknowledged write";
}

// The later command waits only where its blocks overlap the held command's: other blocks, and
// commands without blocks, are answered while the held one is still at the device.
TEST_P(HeldAtTheEnd, OnlyCommandsToItsBlocksWait)
{
    const HeldCase& c = GetParam();
    LogLines log;
    RawInitiator old;
    ASSERT_TRUE(loginAs(old, "iqn.2026-12.example.test:old"));
    shared->holdAtDevice(c.held[0]);
    uint32_t heldBytes = c.held[0] == 0x93 ? TestScsiDevice::DiskBlockSize : 0;
    sendCdb(old, 0x100, 1, c.held, heldBytes ? ScsiWriteFlag : 0, heldBytes,
            std::vector<uint8_t>(heldBytes, 0xA1));
    ASSERT_TRUE(shared->waitUntilHeld());
    old.reset();
    ASSERT_TRUE(waitUntil([&log] { return log.contains("is at its device as its nexus ends"); }))
        << "the service took the end of the old connection";

    RawInitiator next;
    ASSERT_TRUE(loginAs(next, "iqn.2026-12.example.test:next"));
    std::vector<uint8_t> data(c.direction == ScsiWriteFlag ? c.bytes : 0, 0xB2);
    sendCdb(next, 0x200, 1, c.later, c.direction, c.bytes, data);
    RawInitiator::Pdu answer;
    if (c.waits) {
        EXPECT_TRUE(waitUntil([&log] { return log.contains("waits for commands of an ended nexus"); }))
            << "the later command waited";
        shared->letGo();
        ASSERT_TRUE(next.receive(answer, 10000));
    } else {
        bool answered = next.receive(answer, 10000);
        shared->letGo();
        ASSERT_TRUE(answered) << "answered while the old command was at the device";
    }
    EXPECT_TRUE(answer.opcode() == OpScsiRsp || answer.opcode() == OpDataIn);
    EXPECT_EQ(getBe32(answer.bhs + 16), 0x200u);
}

// The held WRITE SAME(16) reaches from block 3072 to the end of the disk (0 blocks).
INSTANTIATE_TEST_SUITE_P(
    Blocks, HeldAtTheEnd,
    testing::Values(
        HeldCase{"WriteToOtherBlocks", cdb16(0x93, 3072, 0), cdb10(0x2A, 0, 8),
                 ScsiWriteFlag, 4096, false},
        HeldCase{"ReadUpToItsFirstBlock", cdb16(0x93, 3072, 0), cdb10(0x28, 3064, 8),
                 ScsiReadFlag, 4096, false},
        HeldCase{"Inquiry", cdb16(0x93, 3072, 0), {0x12, 0, 0, 0, 36, 0},
                 ScsiReadFlag, 36, false},
        HeldCase{"TestUnitReady", cdb16(0x93, 3072, 0), {0, 0, 0, 0, 0, 0}, 0, 0, false},
        HeldCase{"ReadCapacity", cdb16(0x93, 3072, 0), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                 ScsiReadFlag, 8, false},
        HeldCase{"HeldWithoutBlocks", {0, 0, 0, 0, 0, 0}, cdb10(0x2A, 3072, 8),
                 ScsiWriteFlag, 4096, false},
        HeldCase{"WriteNearTheEnd", cdb16(0x93, 3072, 0), cdb10(0x2A, 4088, 8),
                 ScsiWriteFlag, 4096, true},
        HeldCase{"ReadOverItsFirstBlock", cdb16(0x93, 3072, 0), cdb10(0x28, 3068, 8),
                 ScsiReadFlag, 4096, true},
        HeldCase{"SynchronizeCacheOfTheWholeDisk", cdb16(0x93, 3072, 0),
                 cdb10(0x35, 0, 0), 0, 0, true},
        HeldCase{"UnmapOfAnUnreadList", cdb16(0x93, 3072, 0), {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0},
                 ScsiWriteFlag, 24, true}),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Ends, QueuedAtTheEnd,
                         testing::Values(EndCase{"Fin", End::Fin}, EndCase{"Reset", End::Reset},
                                         EndCase{"Reinstatement", End::Reinstatement}),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}
