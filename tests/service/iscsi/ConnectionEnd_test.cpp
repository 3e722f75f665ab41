#include <gtest/gtest.h>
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
        attach(TestScsiDevice::ramDisk(&server, "SHARED0", DiskBlocks, std::move(parameters)), SharedTarget);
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
};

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

}
