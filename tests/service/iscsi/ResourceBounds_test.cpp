#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>

#include "EngineFixture.h"
#include "ScsiCommands.h"
#include "iScsiConnection.h"

namespace {

const std::string Initiator = std::string("InitiatorName=") + EngineFixture::InitiatorName;

int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Calls visit(state, "tx_queue:rx_queue") for each of the system's TCP ends on the port.
template <typename Visit>
void visitServiceEnds(int port, Visit visit)
{
    std::ifstream table("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", unsigned(port));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address.size() > 5 && address.compare(address.size() - 5, 5, local) == 0)
            visit(state, queues);
    }
}

// The service's own ends of connections to the port, those not accepted yet included; ends it
// closed first wait out TIME_WAIT without a place.
int serviceEnds(int port)
{
    int count = 0;
    visitServiceEnds(port, [&](const std::string& state, const std::string&) {
        count += state != "0A" && state != "06";
    });
    return count;
}

// What the service's established ends at the port hold that their peers have not acknowledged.
uint64_t serviceSendQueue(int port)
{
    uint64_t bytes = 0;
    visitServiceEnds(port, [&](const std::string& state, const std::string& queues) {
        if (state == "01")
            bytes += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    });
    return bytes;
}

class ResourceBounds : public EngineFixture {
protected:
    // The first request answered and the security stage not left: the connection stays in login.
    // Initiators of their own names, so that no login reinstates another's session.
    bool beginLogin(RawInitiator& initiator, int name = 0)
    {
        return initiator.connect(port) && continueLogin(initiator, name);
    }

    // The same on a connection made before.
    bool continueLogin(RawInitiator& initiator, int name)
    {
        RawInitiator::Pdu response =
            login(initiator,
                  {Initiator + std::to_string(name), std::string("TargetName=") + TargetName, "SessionType=Normal",
                   "AuthMethod=None"},
                  0, 1, false);
        return response.opcode() == OpLoginRsp && loginStatus(response) == 0;
    }

    // The listener's probe holds a login slot until the service has accepted it and let it go:
    // then neither its end nor its place is left, in whichever order the service drops them.
    // `open`: the test's own connections that stay.
    void waitForNoLogins(int open = 0)
    {
        ASSERT_TRUE(waitUntil([&] { return serviceEnds(port) == open && server.logins().held() == 0; }, 60000));
    }

    // The status of a 4 KiB READ from a session that logs in now; -1 when none came.
    int freshReadStatus()
    {
        RawInitiator fresh;
        m_cmdSn = 1;
        if (!loginNormal(fresh, TargetName, {"MaxRecvDataSegmentLength=8192"}, Initiator.substr(14) + "fresh"))
            return -1;
        sendRead(fresh, 0x700, 4096, false);
        RawInitiator::Pdu pdu;
        while (fresh.receive(pdu)) {
            bool last = pdu.opcode() == OpScsiRsp || (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 0x01));
            if (last && getBe32(pdu.bhs + 16) == 0x700)
                return pdu.bhs[3];
        }
        return -1;
    }

    void sendRead(RawInitiator& initiator, uint32_t itt, uint32_t length, bool immediate = true)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpScsiCmd, itt, immediate ? m_cmdSn : m_cmdSn++, immediate);
        bhs[1] = PduFinalBit | 0x40;
        putBe32(bhs + 20, length);
        cmd::Bytes cdb = cmd::read10(0, uint16_t(length / FakeDevice::BlockSize));
        std::copy(cdb.begin(), cdb.end(), bhs + 32);
        initiator.send(bhs);
    }
};

}

TEST_F(ResourceBounds, ConnectionsInLoginHoldFewDescriptors)
{
    constexpr int Connections = 8;
    int before = openDescriptors();
    std::vector<std::unique_ptr<RawInitiator>> initiators;
    for (int i = 0; i < Connections; ++i) {
        initiators.push_back(std::make_unique<RawInitiator>());
        ASSERT_TRUE(beginLogin(*initiators.back(), i));
    }
    // The client's socket, the service's socket, its events, timers and one task.
    EXPECT_LE((openDescriptors() - before) / Connections, 16);
}

struct StalledLogin {
    const char* name;
    // Bytes sent after connecting: none, a header whose text never comes, or a whole first request.
    int sent;
};

class LoginTimeout : public ResourceBounds, public testing::WithParamInterface<StalledLogin> {
protected:
    // The short limit holds for every login: a step that a loaded machine made miss it is tried
    // again.
    template <typename Step>
    static bool withinTheLimit(RawInitiator& initiator, Step step)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            initiator.close();
            if (step(initiator))
                return true;
        }
        return false;
    }
};

TEST_P(LoginTimeout, ClosesALoginThatDoesNotComplete)
{
    // Short, yet long enough for a whole login on a loaded machine.
    const uint32_t limitMs = 2000;
    server.logins().setLimits(server.logins().cap(), limitMs);
    testing::internal::CaptureStderr();
    RawInitiator initiator;
    if (GetParam().sent == 2) {
        ASSERT_TRUE(withinTheLimit(initiator, [this](RawInitiator& i) { return beginLogin(i); }));
    } else {
        ASSERT_TRUE(initiator.connect(port));
        uint8_t bhs[BhsLength];
        RawInitiator::loginHeader(bhs, 0x10, 1, 0, 1, false);
        putBe24(bhs + 5, 100);
        if (GetParam().sent == 1)
            initiator.writeAll(bhs, BhsLength);
    }
    EXPECT_TRUE(initiator.closedWithoutResponse());
    RawInitiator completed;
    ASSERT_TRUE(withinTheLimit(completed, [this](RawInitiator& i) { return loginNormal(i); }));
    usleep((limitMs + 500) * 1000);
    EXPECT_EQ(request(completed, OpNopOut, 0x99).opcode(), OpNopIn) << "a completed login has no time limit";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("The login has not completed within 2000 ms"),
              std::string::npos);
}

const StalledLogin StalledLogins[] = {{"Silent", 0}, {"HeaderWithoutText", 1}, {"SecurityStageOnly", 2}};

INSTANTIATE_TEST_SUITE_P(Table, LoginTimeout, testing::ValuesIn(StalledLogins),
                         [](const testing::TestParamInfo<StalledLogin>& info) { return info.param.name; });

TEST_F(ResourceBounds, ConnectionsBeyondTheirAddressShareAreRefusedAndLogged)
{
    server.logins().setLimits(2, LoginAdmission::DefaultTimeoutMs);
    RawInitiator loggedIn;
    ASSERT_TRUE(loginNormal(loggedIn)) << "a completed login holds no slot";
    waitForNoLogins(1);
    testing::internal::CaptureStderr();
    auto first = std::make_unique<RawInitiator>();
    RawInitiator second;
    ASSERT_TRUE(beginLogin(*first, 1));
    ASSERT_TRUE(beginLogin(second, 2));
    RawInitiator refused;
    ASSERT_TRUE(refused.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x10, 1, 0, 1, false);
    refused.sendText(bhs, {Initiator, "SessionType=Discovery", "AuthMethod=None"});
    EXPECT_TRUE(refused.closedWithoutResponse());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused: 2 connections from that address are still in login."),
              std::string::npos);

    // The slot of a connection that ends is given back once the service has let it go.
    first.reset();
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        RawInitiator next;
        admitted = beginLogin(next, 3);
        if (!admitted)
            usleep(50 * 1000);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(request(loggedIn, OpNopOut, 0x98).opcode(), OpNopIn);
}

// Four hosts that each hold their share of the cap, silent or stalled after one Login
// Request, and reopen what the service closes, keep no other initiator out.
TEST_F(ResourceBounds, FourAddressesCannotHoldTheLoginCap)
{
    server.logins().setLimits(8, LoginAdmission::DefaultTimeoutMs);
    waitForNoLogins();
    const char* holders[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
    std::vector<std::unique_ptr<RawInitiator>> held;
    // A reopened holder may be refused while the place it lost is still being given up: it
    // tries again in the next round, as a hostile peer would.
    auto hold = [&](const char* address, int index) {
        auto holder = std::make_unique<RawInitiator>();
        holder->setSourceAddress(address);
        if (holder->connect(port) && index % 2)
            continueLogin(*holder, 100 + index);
        return holder;
    };
    for (int i = 0; i < 8; ++i) {
        held.push_back(hold(holders[i / 2], i));
        ASSERT_FALSE(held.back()->closedWithoutResponse(0)) << "the cap refused a holder before it was full";
    }
    int loggedIn = 0;
    for (int round = 0; round < 15; ++round) {
        RawInitiator other;
        other.setSourceAddress("127.0.0.2");
        loggedIn += loginNormal(other);
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i]->closedWithoutResponse(0))
                held[i] = hold(holders[i / 2], int(i));
        EXPECT_LE(server.logins().held(), 2 * server.logins().cap());
    }
    EXPECT_EQ(loggedIn, 15);
}

// Room is made from the address holding the most, its longest silent connection first,
// even when another address's connection has waited longer.
TEST_F(ResourceBounds, RoomIsMadeFromTheAddressHoldingTheMost)
{
    server.logins().setLimits(8, LoginAdmission::DefaultTimeoutMs);
    waitForNoLogins();
    std::vector<std::unique_ptr<RawInitiator>> single;
    for (int i = 0; i < 6; ++i) {
        single.push_back(std::make_unique<RawInitiator>());
        single.back()->setSourceAddress("127.0.0." + std::to_string(20 + i));
        ASSERT_TRUE(single.back()->connect(port));
    }
    RawInitiator older;
    RawInitiator newer;
    older.setSourceAddress("127.0.0.30");
    newer.setSourceAddress("127.0.0.30");
    ASSERT_TRUE(older.connect(port));
    ASSERT_TRUE(beginLogin(newer, 1));
    ASSERT_TRUE(waitUntil([this] { return server.logins().held() == 8; }, 60000)) << server.logins().held();
    RawInitiator newcomer;
    newcomer.setSourceAddress("127.0.0.31");
    ASSERT_TRUE(beginLogin(newcomer, 2));
    EXPECT_TRUE(older.closedWithoutResponse());
    for (auto& other : single)
        EXPECT_TRUE(continueLogin(*other, 3 + int(&other - &single.front()))) << "still in login";
}

// One peer that holds every connection it may in login and reopens each refused one keeps
// neither another host out nor the log busy.
TEST_F(ResourceBounds, OnePeerCannotHoldTheLoginCap)
{
    // The held logins must not time out while a slow (sanitized, loaded) run still counts on them.
    server.logins().setLimits(8, 10 * 60 * 1000);
    waitForNoLogins();
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawInitiator>> held;
    for (int i = 0; i < 60; ++i) {
        held.push_back(std::make_unique<RawInitiator>());
        ASSERT_TRUE(held.back()->connect(port));
    }
    for (int i = 0; i < 60; ++i) {
        RawInitiator reopened;
        ASSERT_TRUE(reopened.connect(port));
        EXPECT_TRUE(reopened.closedWithoutResponse()) << "beyond its share the peer is refused";
    }
    RawInitiator other;
    other.setSourceAddress("127.0.0.2");
    EXPECT_TRUE(loginNormal(other)) << "another host still logs in";
    std::string log = testing::internal::GetCapturedStderr();
    size_t refusedLines = 0;
    for (size_t at = log.find("refused: "); at != std::string::npos; at = log.find("refused: ", at + 1))
        ++refusedLines;
    // A burst of ten, then one a second: a loaded machine's slower run may log a few more.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(refusedLines, size_t(12 + seconds.count())) << "refusals are logged at a bounded rate";
    EXPECT_NE(log.find("connections from that address are still in login."), std::string::npos);
}

// Unfinished logins of one initiator and ISID run one at a time: each newer one ends those
// before it at once, so a storm of them holds one session, and the stop is not kept waiting.
TEST_F(ResourceBounds, AReinstatementStormHoldsOneLoginAndLetsTheStopThrough)
{
    constexpr int Storm = 40;
    std::vector<std::unique_ptr<RawInitiator>> storm;
    for (int i = 0; i < Storm; ++i) {
        storm.push_back(std::make_unique<RawInitiator>());
        ASSERT_TRUE(storm.back()->connect(port));
    }
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x10, 1, 0, 1, false);
    for (auto& initiator : storm)
        initiator->sendText(bhs, {Initiator, std::string("TargetName=") + TargetName, "SessionType=Normal",
                                  "AuthMethod=None"});
    auto listed = [this] {
        CritSectionLock guard(server.lock());
        return server.sessions().count();
    };
    EXPECT_TRUE(waitUntil([&] { return listed() <= 1; }, 5000)) << listed() << " sessions listed";
    RawInitiator last;
    EXPECT_TRUE(loginNormal(last)) << "the initiator itself logs in after the storm";
    // A session in full feature phase would wait for its initiator's logout at the stop.
    last.close();
    ASSERT_TRUE(waitUntil([&] { return listed() == 0; }));
    for (auto& initiator : storm) {
        initiator->close();
        ASSERT_TRUE(initiator->connect(port));
        initiator->sendText(bhs, {Initiator, std::string("TargetName=") + TargetName, "SessionType=Normal",
                                  "AuthMethod=None"});
    }
    server.stop();
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 5000), 0) << "the stop is not kept waiting";
}

// A connection that the accept loop took as the stop walked the sessions is stopped as well,
// instead of keeping the stop's wait for its sessions.
TEST_F(ResourceBounds, AConnectionAcceptedAsTheServerStopsIsStoppedToo)
{
    server.stop();
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    iScsiConnection* connection;
    {
        CritSectionLock guard(server.lock());
        connection = new iScsiConnection(&server);
    }
    connection->start(sockets[0], sockaddr_in{});
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 5000), 0) << "the stop is kept waiting";
    ::close(sockets[1]);
}

struct BufferBound {
    const char* name;
    uint64_t session;
    uint64_t service;
};

class DataBufferBound : public ResourceBounds, public testing::WithParamInterface<BufferBound> {};

// Immediate commands skip the CmdSN window: a peer that sends many and stops reading must not
// make the service hold their data, and every command is still answered once it reads again.
TEST_P(DataBufferBound, SessionThatStopsReadingHoldsNoMoreThanTheBound)
{
    constexpr uint32_t ReadLength = 1 << 20;
    constexpr int Reads = 32;
    device->setMaxTransferLength(ReadLength);
    server.dataBuffers().setBounds(GetParam().session, GetParam().service);
    RawInitiator initiator;
    initiator.setReceiveBuffer(4096);
    ASSERT_TRUE(loginNormal(initiator));
    for (int i = 0; i < Reads; ++i)
        sendRead(initiator, uint32_t(0x100 + i), ReadLength);
    waitUntil([&] { return device->buffersTaken >= Reads || server.dataBuffers().waiters() > 0; }, 5000);
    // Time for buffers beyond the bound to be taken, were they allowed.
    usleep(200 * 1000);

    std::set<uint32_t> answered;
    uint64_t data = 0;
    RawInitiator::Pdu pdu;
    while (answered.size() < size_t(Reads) && initiator.receive(pdu)) {
        if (pdu.opcode() == OpDataIn)
            data += pdu.data.size();
        bool status = pdu.opcode() == OpScsiRsp || (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 0x01));
        if (status && pdu.bhs[3] == ScsiStatusGood)
            answered.insert(getBe32(pdu.bhs + 16));
    }
    EXPECT_EQ(answered.size(), size_t(Reads)) << "no command is lost";
    EXPECT_EQ(data, uint64_t(Reads) * ReadLength);
    uint64_t bound = std::min(GetParam().session, GetParam().service);
    EXPECT_LE(uint64_t(device->peakBuffers) * ReadLength, bound);
}

const BufferBound BufferBounds[] = {{"Session", 4 << 20, 64 << 20}, {"Service", 64 << 20, 16 << 20}};

INSTANTIATE_TEST_SUITE_P(Table, DataBufferBound, testing::ValuesIn(BufferBounds),
                         [](const testing::TestParamInfo<BufferBound>& info) { return info.param.name; });

class WaitingWriteBound : public ResourceBounds, public testing::WithParamInterface<BufferBound> {
protected:
    static constexpr uint32_t Length = 1 << 20;

    void sendCommand(RawInitiator& initiator, uint32_t itt, bool write)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpScsiCmd, itt, m_cmdSn++);
        bhs[1] = PduFinalBit | (write ? 0x20 : 0x40);
        putBe32(bhs + 20, Length);
        uint16_t blocks = uint16_t(Length / FakeDevice::BlockSize);
        cmd::Bytes cdb = write ? cmd::write10(0, blocks) : cmd::read10(0, blocks);
        std::copy(cdb.begin(), cdb.end(), bhs + 32);
        ASSERT_TRUE(initiator.send(bhs));
    }

    // Until the buffers taken stop growing for 200 ms, by the clock: the service closes a
    // connection whose peer takes nothing for 20 s, so the wait must not stretch with the load.
    void waitForBuffers()
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        auto since = Clock::now();
        for (int last = -1; Clock::now() < deadline; usleep(10 * 1000)) {
            int taken = device->buffersTaken;
            if (taken != last) {
                last = taken;
                since = Clock::now();
            } else if (Clock::now() - since >= std::chrono::milliseconds(200)) {
                return;
            }
        }
    }
};

// A WRITE waits for its Data-Out, and READs fill the rest of the window its session was offered:
// a peer that never sends the data and stops reading holds no more than the service's bound, and
// every command of the window is answered once it reads again.
TEST_P(WaitingWriteBound, HoldsTheBoundsAndAnswersEveryCommand)
{
    constexpr int Sessions = 3;
    constexpr int MostReads = 24;
    device->setMaxTransferLength(Length);
    server.dataBuffers().setBounds(GetParam().session, GetParam().service);
    std::vector<std::unique_ptr<RawInitiator>> initiators;
    std::vector<uint32_t> cmdSns;
    std::vector<uint32_t> maxCmdSns;
    // Each session's WRITE first, its data never sent; then READs in the window, never read.
    for (int s = 0; s < Sessions; ++s) {
        initiators.push_back(std::make_unique<RawInitiator>());
        initiators.back()->setReceiveBuffer(4096);
        m_cmdSn = 1;
        ASSERT_TRUE(loginNormal(*initiators.back(), TargetName, {"MaxRecvDataSegmentLength=8192"},
                                Initiator.substr(14) + std::to_string(s)));
        maxCmdSns.push_back(m_maxCmdSn);
        sendCommand(*initiators.back(), 0x300, true);
        cmdSns.push_back(m_cmdSn);
    }
    waitForBuffers();
    std::vector<int> reads;
    for (int s = 0; s < Sessions; ++s) {
        m_cmdSn = cmdSns[size_t(s)];
        int window = snDiff(maxCmdSns[size_t(s)], m_cmdSn) + 1;
        reads.push_back(std::min(MostReads, std::max(0, window)));
        for (int i = 0; i < reads.back(); ++i)
            sendCommand(*initiators[size_t(s)], uint32_t(0x400 + i), false);
    }
    waitForBuffers();
    uint64_t peak = uint64_t(device->peakBuffers) * Length;
    EXPECT_LE(peak, GetParam().service);
    RecordProperty("peakMiB", int(peak >> 20));

    for (int s = 0; s < Sessions; ++s) {
        std::set<uint32_t> answered;
        RawInitiator::Pdu pdu;
        while (answered.size() < size_t(reads[size_t(s)]) && initiators[size_t(s)]->receive(pdu)) {
            bool status = pdu.opcode() == OpScsiRsp || (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 0x01));
            if (status && pdu.bhs[3] == ScsiStatusGood)
                answered.insert(getBe32(pdu.bhs + 16));
        }
        EXPECT_EQ(answered.size(), size_t(reads[size_t(s)])) << "every READ of the window is answered";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WaitingWriteBound, testing::ValuesIn(BufferBounds),
                         [](const testing::TestParamInfo<BufferBound>& info) { return info.param.name; });

namespace {

struct CommandBehindAWrite {
    const char* name;
    bool write;
    bool immediate;
};

class BehindAWriteAwaitingData : public ResourceBounds, public testing::WithParamInterface<CommandBehindAWrite> {};

}

// Data-Out that a WRITE waits for comes behind the next command, which finds no room while the
// WRITE holds the bound: it waits its turn off the receive thread (its immediate data read into
// a stage of its own), so the WRITE's data is read, and both end GOOD with the data in place.
TEST_P(BehindAWriteAwaitingData, WaitsItsTurnWhileTheDataIsRead)
{
    constexpr uint32_t Length = 65536;
    constexpr uint32_t Piece = 8192;
    constexpr uint32_t SecondLba = 1024;
    server.dataBuffers().setBounds(Length, Length);
    RawInitiator initiator;
    ASSERT_TRUE(loginNormal(initiator, TargetName, {"MaxRecvDataSegmentLength=8192", "ImmediateData=Yes"}));
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpScsiCmd, 0x200, m_cmdSn++);
    bhs[1] = PduFinalBit | 0x20;
    putBe32(bhs + 20, Length);
    cmd::Bytes write = cmd::write10(0, uint16_t(Length / FakeDevice::BlockSize));
    std::copy(write.begin(), write.end(), bhs + 32);
    ASSERT_TRUE(initiator.send(bhs));
    RawInitiator::Pdu r2t;
    ASSERT_TRUE(initiator.receive(r2t));
    ASSERT_EQ(r2t.opcode(), OpR2T);

    bool immediate = GetParam().immediate;
    RawInitiator::commandHeader(bhs, OpScsiCmd, 0x201, immediate ? m_cmdSn : m_cmdSn++, immediate);
    uint16_t blocks = uint16_t(Length / FakeDevice::BlockSize);
    cmd::Bytes second = GetParam().write ? cmd::write10(SecondLba, blocks) : cmd::read10(SecondLba, blocks);
    std::copy(second.begin(), second.end(), bhs + 32);
    putBe32(bhs + 20, Length);
    std::vector<uint8_t> secondData(Piece, 0xC3);
    if (GetParam().write) {
        bhs[1] = PduFinalBit | 0x20;
        ASSERT_TRUE(initiator.send(bhs, secondData.data(), Piece));
    } else {
        bhs[1] = PduFinalBit | 0x40;
        ASSERT_TRUE(initiator.send(bhs));
    }
    std::vector<uint8_t> data(Piece, 0x5A);
    for (uint32_t offset = 0; offset < Length; offset += Piece) {
        uint8_t out[BhsLength] = {OpDataOut};
        out[1] = offset + Piece == Length ? PduFinalBit : 0;
        putBe32(out + 16, 0x200);
        std::copy(r2t.bhs + 20, r2t.bhs + 24, out + 20);
        putBe32(out + 36, offset / Piece);
        putBe32(out + 40, offset);
        ASSERT_TRUE(initiator.send(out, data.data(), Piece));
    }

    std::map<uint32_t, uint8_t> answered;
    RawInitiator::Pdu pdu;
    while (answered.size() < 2 && initiator.receive(pdu)) {
        if (pdu.opcode() == OpR2T && getBe32(pdu.bhs + 16) == 0x201) {
            // The rest of the second WRITE, asked for once its buffer came.
            for (uint32_t offset = getBe32(pdu.bhs + 40), end = offset + getBe32(pdu.bhs + 44); offset < end;
                 offset += Piece) {
                uint8_t out[BhsLength] = {OpDataOut};
                out[1] = offset + Piece == end ? PduFinalBit : 0;
                putBe32(out + 16, 0x201);
                std::copy(pdu.bhs + 20, pdu.bhs + 24, out + 20);
                putBe32(out + 40, offset);
                ASSERT_TRUE(initiator.send(out, secondData.data(), Piece));
            }
        }
        bool status = pdu.opcode() == OpScsiRsp || (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 0x01));
        if (status)
            answered[getBe32(pdu.bhs + 16)] = pdu.bhs[3];
    }
    EXPECT_EQ(answered, (std::map<uint32_t, uint8_t>{{0x200, ScsiStatusGood}, {0x201, ScsiStatusGood}}));
    EXPECT_TRUE(std::all_of(device->image.begin(), device->image.begin() + Length, [](uint8_t b) { return b == 0x5A; }));
    if (GetParam().write) {
        auto at = device->image.begin() + SecondLba * FakeDevice::BlockSize;
        EXPECT_TRUE(std::all_of(at, at + Length, [](uint8_t b) { return b == 0xC3; })) << "the staged data was lost";
    }
    // Given back once each answer went out, which the initiator may read first.
    EXPECT_TRUE(waitUntil([this] { return server.dataBuffers().held() == 0; })) << server.dataBuffers().held();
}

const CommandBehindAWrite CommandsBehindAWrite[] = {
    {"ImmediateRead", false, true},
    {"Read", false, false},
    {"WriteWithImmediateData", true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, BehindAWriteAwaitingData, testing::ValuesIn(CommandsBehindAWrite),
                         [](const testing::TestParamInfo<CommandBehindAWrite>& info) { return info.param.name; });

// Sessions that stop reading hold only the data ahead of what their sockets took, one buffer
// each however many READs they sent: a new session's READ gets its buffer at once.
TEST_F(ResourceBounds, SessionsThatStopReadingHoldOnlyWhatIsAheadOfTheirSockets)
{
    constexpr uint32_t ReadLength = 1 << 20;
    constexpr int Stalled = 3;
    constexpr int Reads = 16;
    device->setMaxTransferLength(ReadLength);
    server.dataBuffers().setBounds(64 << 20, 64 << 20);
    std::vector<std::unique_ptr<RawInitiator>> stalled;
    for (int s = 0; s < Stalled; ++s) {
        stalled.push_back(std::make_unique<RawInitiator>());
        stalled.back()->setReceiveBuffer(4096);
        m_cmdSn = 1;
        ASSERT_TRUE(loginNormal(*stalled.back(), TargetName, {"MaxRecvDataSegmentLength=8192"},
                                Initiator.substr(14) + std::to_string(s)));
        for (int i = 0; i < Reads; ++i)
            sendRead(*stalled.back(), uint32_t(0x100 + i), ReadLength, false);
    }
    ASSERT_TRUE(waitUntil([this] { return device->buffersTaken >= Stalled; })) << "the stalled sessions read nothing";

    EXPECT_EQ(freshReadStatus(), ScsiStatusGood) << "the new session's READ was not answered";
    // The new session's buffer goes back once its answer went out, which it may read first.
    EXPECT_TRUE(waitUntil([this] { return server.dataBuffers().held() <= Stalled * iScsiConnection::ReadAheadBytes; }))
        << server.dataBuffers().held();
}

// A slow reader's buffer goes back as its socket takes the data, long before the READ ends; its
// socket keeps little beyond what the window let out, where the system would grow the buffer to
// megabytes (a thousand such readers, a host's share).
TEST_F(ResourceBounds, AReadersBufferGoesBackAsItsSocketTakesTheData)
{
    constexpr uint32_t ReadLength = 16 << 20;
    constexpr uint32_t ReadFirst = 4 << 20;
    // What the reader's window let out besides: on loopback up to 260 KiB in some runs. Without
    // the limit the socket held 2.7 MiB.
    constexpr uint64_t UnsentSlack = 384 << 10;
    device->image.resize(ReadLength);
    device->setMaxTransferLength(ReadLength);
    server.dataBuffers().setBounds(64 << 20, 64 << 20);
    DataBufferBudget& budget = server.dataBuffers();
    RawInitiator reader;
    reader.setReceiveBuffer(4096);
    m_cmdSn = 1;
    ASSERT_TRUE(loginNormal(reader, TargetName, {"MaxRecvDataSegmentLength=8192"}, Initiator.substr(14) + "slow"));
    sendRead(reader, 0x100, ReadLength, false);
    ASSERT_TRUE(waitUntil([&] { return device->buffersTaken >= 1; })) << "the READ got no buffer";
    // Data goes back once the socket has no room for the rest: it is full then.
    EXPECT_TRUE(waitUntil([&] { return budget.held() > 0 && budget.held() < ReadLength; }))
        << "held " << budget.held() << " while the socket had taken part of the data";
    EXPECT_LE(serviceSendQueue(port), uint64_t(iScsiConnection::UnsentBytes) + UnsentSlack);

    uint64_t before = budget.held();
    uint64_t got = 0;
    RawInitiator::Pdu pdu;
    while (got < ReadFirst && reader.receive(pdu))
        got += pdu.data.size();
    EXPECT_TRUE(waitUntil([&] { return budget.held() + ReadFirst / 2 <= before; }))
        << "held " << budget.held() << " after the reader took " << got << " bytes; before " << before;

    int status = -1;
    while (status < 0 && reader.receive(pdu))
        if (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 0x01))
            status = pdu.bhs[3];
    EXPECT_EQ(status, ScsiStatusGood);
    EXPECT_TRUE(waitUntil([&] { return budget.held() == 0; })) << budget.held();
}

// Sessions that sit idle hold nothing: each is offered the whole window, and so is a session
// that logs in beside them, whose READ is answered.
TEST_F(ResourceBounds, IdleSessionsHoldNothingAndShrinkNoWindow)
{
    constexpr int Idle = 100;
    device->setMaxTransferLength(1 << 20);
    server.dataBuffers().setBounds(4 << 20, 16 << 20);
    std::vector<std::unique_ptr<RawInitiator>> idle;
    for (int s = 0; s < Idle; ++s) {
        idle.push_back(std::make_unique<RawInitiator>());
        m_cmdSn = 1;
        ASSERT_TRUE(loginNormal(*idle.back(), TargetName, {"MaxRecvDataSegmentLength=8192"},
                                Initiator.substr(14) + std::to_string(s)));
        ASSERT_EQ(snDiff(m_maxCmdSn, m_cmdSn) + 1, MaxPendingRequests) << "session " << s;
    }
    EXPECT_EQ(server.dataBuffers().held(), 0u) << "the idle sessions hold buffers";
    EXPECT_EQ(freshReadStatus(), ScsiStatusGood) << "the new session's READ was not answered";
    EXPECT_EQ(snDiff(m_maxCmdSn, 1) + 1, MaxPendingRequests);
}
