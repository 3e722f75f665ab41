#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ScsiFixture.h"

namespace {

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
            bhs[1] = PduFinalBit | 0x40 | 1;
            putBe32(bhs + 16, 0x100 + n);
            putBe32(bhs + 20, 4096);
            putBe32(bhs + 24, 1 + n);
            std::vector<uint8_t> cdb = rw10(0x28, n * 8, 8);
            std::memcpy(bhs + 32, cdb.data(), cdb.size());
            peer.send(bhs);
        }
    }

    // A WRITE(10) or WRITE(16) of 4 KiB, all of it immediate data filled with `fill`.
    static void sendWrite(RawInitiator& peer, uint8_t opcode, uint32_t itt, uint32_t cmdSn, uint32_t lba,
                          uint32_t bytes, uint8_t fill)
    {
        uint8_t bhs[BhsLength] = {};
        bhs[0] = OpScsiCmd;
        bhs[1] = PduFinalBit | 0x20 | 1;
        putBe32(bhs + 16, itt);
        putBe32(bhs + 20, bytes);
        putBe32(bhs + 24, cmdSn);
        uint16_t blocks = uint16_t(bytes / TestScsiDevice::DiskBlockSize);
        std::vector<uint8_t> cdb = rw10(opcode, lba, blocks);
        if (opcode == 0x8A) {
            cdb.assign(16, 0);
            cdb[0] = opcode;
            putBe32(cdb.data() + 6, lba);
            putBe32(cdb.data() + 10, blocks);
        }
        std::memcpy(bhs + 32, cdb.data(), cdb.size());
        std::vector<uint8_t> data(bytes, fill);
        peer.send(bhs, data.data(), bytes);
    }

    TestScsiDevice* shared = nullptr;
};

enum class End { Fin, Reset, Reinstatement };

struct EndCase {
    const char* name;
    End end;
};

class QueuedAtTheEnd : public ConnectionEnd, public testing::WithParamInterface<EndCase> {};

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

INSTANTIATE_TEST_SUITE_P(Ends, QueuedAtTheEnd,
                         testing::Values(EndCase{"Fin", End::Fin}, EndCase{"Reset", End::Reset},
                                         EndCase{"Reinstatement", End::Reinstatement}),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}
