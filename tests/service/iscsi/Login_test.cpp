/*
 * Plays a raw iSCSI initiator against the target that the fixture runs and checks the answers down
 * to single header bytes. Requests are built by hand or through login(), and walk from the
 * security stage (0) over the operational stage (1) to full feature phase (3); a login that goes
 * on acknowledges the last answer by sending its StatSN plus one as ExpStatSN. A table drives
 * first requests that must be refused, and the other tests cover longer exchanges, the session
 * after the login and its end. MaxPendingRequests and the debug sink belong to the whole process,
 * so a value left behind would reach later tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "EngineFixture.h"
#include "iScsiTarget.h"

namespace {

class Login : public EngineFixture {};

struct BadLogin {
    const char* name;
    std::vector<std::string> pairs;
    // ORed into byte 1 of the header, on top of the transit bit and stages set there: 0x40 is the
    // continue bit, which a request that also asks to move on must not carry.
    uint8_t flags;
    uint8_t versionMax;
    // Status class in the high byte and detail in the low one: 0x0203 is class 2 (initiator
    // error), detail 3 (target not found).
    uint16_t status;
};

// Must stay above BadLogins: globals of one source file are initialised in order of definition,
// and the rows copy this string.
const std::string Initiator = std::string("InitiatorName=") + EngineFixture::InitiatorName;

// A row should have one thing wrong, or its status no longer shows which check refused it. The
// overflow row sends 4294967297, which is 2^32 + 1: a parser that cut it to 32 bits would read a
// harmless 1.
const BadLogin BadLogins[] = {
    {"ContinueBit", {Initiator, "SessionType=Discovery"}, 0x40, 0, 0x0200},
    {"VersionMax", {Initiator, "SessionType=Discovery"}, 0, 1, 0x0205},
    {"NoInitiatorName", {"SessionType=Discovery", "AuthMethod=None"}, 0, 0, 0x0207},
    {"NormalWithoutTarget", {Initiator, "SessionType=Normal", "AuthMethod=None"}, 0, 0, 0x0207},
    {"UnknownTarget", {Initiator, "TargetName=iqn.2026-12.example.halvex:none", "AuthMethod=None"}, 0, 0, 0x0203},
    {"OnlyChapOffered", {Initiator, "SessionType=Discovery", "AuthMethod=CHAP"}, 0, 0, 0x0200},
    {"KeyInTheWrongStage", {Initiator, "SessionType=Discovery", "MaxBurstLength=512"}, 0, 0, 0x0200},
    {"RepeatedKey", {Initiator, "SessionType=Discovery", "AuthMethod=None", "AuthMethod=None"}, 0, 0, 0x0200},
    {"NumberOverflowing32Bits", {Initiator, "SessionType=Discovery", "CHAP_A=5", "CHAP_I=4294967297"}, 0, 0, 0x0200},
};

}

class BadFirstLogin : public Login, public testing::WithParamInterface<BadLogin> {};

TEST_P(BadFirstLogin, IsAnsweredWithItsStatusAndClosed)
{
    const BadLogin& bad = GetParam();
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x10, 1, 0, 3, true);
    bhs[1] |= bad.flags;
    bhs[2] = bad.versionMax;
    // ExpStatSN. A login that succeeds starts its StatSN from this number, so a value other than 0
    // makes the check for StatSN 0 below tell a refusal from an echo.
    putBe32(bhs + 28, 77);
    initiator.sendText(bhs, bad.pairs);
    RawInitiator::Pdu response;
    ASSERT_TRUE(initiator.receive(response));
    EXPECT_EQ(response.opcode(), OpLoginRsp);
    EXPECT_EQ(loginStatus(response), bad.status);
    EXPECT_EQ(getBe32(response.bhs + 24), 0u) << "a failed response carries StatSN 0";
    EXPECT_EQ(pduDataLength(response.bhs), 0u);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores only, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Table, BadFirstLogin, testing::ValuesIn(BadLogins),
                         [](const testing::TestParamInfo<BadLogin>& info) { return info.param.name; });

// The window is the session's from its first Login Response on, whatever buffers other sessions
// hold: every answer of the login offers it whole.
TEST_F(Login, EveryLoginResponseOffersTheWholeWindow)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu security =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(security), 0);
    // Asks for the move from stage 1 to 3. Only the status is checked, as the window must be whole
    // even if the target still has offers of its own to settle.
    RawInitiator::Pdu operational =
        login(initiator, {"HeaderDigest=None", "DataDigest=None"}, 1, 3, true, getBe32(security.bhs + 24) + 1);
    ASSERT_EQ(loginStatus(operational), 0);
    // MaxCmdSN (byte 32) and ExpCmdSN (byte 28) are both inside the window, hence the + 1: with
    // the two equal, one command may still be sent.
    for (const RawInitiator::Pdu* pdu : {&security, &operational})
        EXPECT_EQ(snDiff(getBe32(pdu->bhs + 32), getBe32(pdu->bhs + 28)) + 1, MaxPendingRequests);
}

TEST_F(Login, TextWithoutTerminatorFails)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x10, 1, 0, 3, true);
    // The NUL ends the first pair only. The length sent is text.size(), which leaves out the
    // string's own terminator, so the last pair reaches the target open-ended.
    std::string text = Initiator + '\0' + "SessionType=Discovery";
    initiator.send(bhs, text.data(), uint32_t(text.size()));
    RawInitiator::Pdu response;
    ASSERT_TRUE(initiator.receive(response));
    EXPECT_EQ(loginStatus(response), 0x0200);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

TEST_F(Login, OversizedTextIsRefusedBeforeItIsRead)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x10, 1, 0, 3, true);
    // With its NUL the text has 9001 bytes, more than the 8192 that iSCSI allows by default for a
    // login's data segment. The terminator is there so that its absence cannot be the reason for
    // the refusal.
    std::string text(9000, 'x');
    text += '\0';
    initiator.send(bhs, text.data(), uint32_t(text.size()));
    RawInitiator::Pdu response;
    ASSERT_TRUE(initiator.receive(response));
    EXPECT_EQ(loginStatus(response), 0x0200);
}

TEST_F(Login, DiscoveryInOneStepThenSendTargetsAndLogout)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    // Offers to go from stage 0 straight to 3, skipping the operational stage, with 41 as the
    // ExpStatSN that the numbers below build on.
    RawInitiator::Pdu response =
        login(initiator, {Initiator, "SessionType=Discovery", "AuthMethod=None"}, 0, 3, true, 41);
    ASSERT_EQ(response.opcode(), OpLoginRsp);
    EXPECT_EQ(loginStatus(response), 0);
    // Shifts bind tighter than |, so this is 0x83: transit granted, current stage 0, next stage 3.
    EXPECT_EQ(response.bhs[1], 0x80 | 0 << 2 | 3);
    EXPECT_EQ(getBe32(response.bhs + 24), 41u) << "the first StatSN is the request's ExpStatSN";
    EXPECT_NE(getBe16(response.bhs + 14), 0) << "full feature phase carries the TSIH";
    EXPECT_NE(response.text().find("AuthMethod=None"), std::string::npos);
    EXPECT_EQ(response.text().find("TargetPortalGroupTag"), std::string::npos);

    RawInitiator::Pdu text = request(initiator, OpTextReq, 2, std::string("SendTargets=All") + '\0');
    ASSERT_EQ(text.opcode(), OpTextRsp);
    // Final bit set and continue bit clear: the whole list fits in this one response.
    EXPECT_EQ(text.bhs[1] & 0xC0, 0x80);
    // The login's answer took StatSN 41, so the next response carries 42.
    EXPECT_EQ(getBe32(text.bhs + 24), 42u);
    std::string expected = std::string("TargetName=") + TargetName + '\0' + "TargetAddress=127.0.0.1:" +
                           std::to_string(port) + ",1" + '\0';
    EXPECT_EQ(text.text(), expected);

    // A key the target does not know gets a response without data and leaves the session usable,
    // as the logout after it shows.
    RawInitiator::Pdu other = request(initiator, OpTextReq, 3, std::string("X-Vendor=1") + '\0');
    EXPECT_EQ(other.opcode(), OpTextRsp);
    EXPECT_EQ(pduDataLength(other.bhs), 0u);

    RawInitiator::Pdu logout = request(initiator, OpLogoutReq, 4);
    ASSERT_EQ(logout.opcode(), OpLogoutRsp);
    EXPECT_EQ(logout.bhs[2], 0);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

TEST_F(Login, DiscoverySessionThatSendsACommandIsAskedToLeaveThenClosed)
{
    RawInitiator initiator;
    ASSERT_TRUE(loginDiscovery(initiator));
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpScsiCmd, 5, m_cmdSn);
    initiator.send(bhs);
    RawInitiator::Pdu async;
    ASSERT_TRUE(initiator.receive(async));
    EXPECT_EQ(async.opcode(), OpAsyncMsg);
    // Event 1 is the target's request that the initiator log out.
    EXPECT_EQ(async.bhs[36], 1);
    // The seconds the initiator has for its logout, not the command's task tag, which is 5 as
    // well. The wait below has to outlast them.
    EXPECT_EQ(getBe16(async.bhs + 42), 5);
    EXPECT_TRUE(initiator.closedWithoutResponse(20000)) << "the logout request times out";
}

TEST_F(Login, NormalLoginThroughBothStagesBindsTheDeviceOnce)
{
    RawInitiator initiator;
    ASSERT_TRUE(loginNormal(initiator));
    EXPECT_EQ(device->registered, 1);
    // An empty value asks for the session's own target, which a normal session may do; "All" below
    // is for discovery sessions.
    RawInitiator::Pdu text = request(initiator, OpTextReq, 2, std::string("SendTargets=") + '\0');
    EXPECT_EQ(text.text(), std::string("TargetName=") + TargetName + '\0' + "TargetAddress=127.0.0.1:" +
                               std::to_string(port) + ",1" + '\0');
    RawInitiator::Pdu all = request(initiator, OpTextReq, 3, std::string("SendTargets=All") + '\0');
    EXPECT_EQ(pduDataLength(all.bhs), 0u) << "only a discovery session lists every target";
    RawInitiator::Pdu logout = request(initiator, OpLogoutReq, 4);
    EXPECT_EQ(logout.opcode(), OpLogoutRsp);
    EXPECT_TRUE(initiator.closedWithoutResponse());
    // The closed socket alone does not prove that the session is gone on the service's side, so
    // the test waits for the session counter before it reads the device's count.
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0);
    EXPECT_EQ(device->unregistered, 1);
}

TEST_F(Login, LaterRequestMustStayInTheStageTheTargetMovedTo)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu first =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(first), 0);
    ASSERT_EQ(first.bhs[1], 0x80 | 1);
    // The first answer granted the move to stage 1, so a request that names stage 0 again breaks
    // the sequence, though its text was fine the first time.
    RawInitiator::Pdu again = login(initiator, {"AuthMethod=None"}, 0, 1);
    EXPECT_EQ(loginStatus(again), 0x0200);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

TEST_F(Login, TsihCannotChangeDuringTheLogin)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu first =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(first), 0);
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, 0x10, 1, 1, 3, true);
    // Bytes 14 and 15 are the TSIH. Task tag, stages and ExpStatSN all continue the login
    // properly, which leaves the changed TSIH as the one reason to refuse.
    putBe16(bhs + 14, 1);
    putBe32(bhs + 28, getBe32(first.bhs + 24) + 1);
    initiator.sendText(bhs, {"HeaderDigest=None", "DataDigest=None"});
    RawInitiator::Pdu second;
    ASSERT_TRUE(initiator.receive(second));
    EXPECT_EQ(loginStatus(second), 0x0200);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

// Atomic because the sink can run on the service's threads while the test's thread reads the flag.
// It lives outside the test because the sink gets no context argument.
std::atomic<bool> assertionLogged{false};

void watchAssertions(const char* text, int)
{
    if (std::strstr(text, "assertion failed"))
        assertionLogged = true;
}

TEST_F(Login, RequestUnderAnotherIttGoesUnansweredAndTheLoginGoesOn)
{
    setDebugOutputSink(watchAssertions);
    assertionLogged = false;
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu first =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(first), 0);
    uint8_t stray[BhsLength];
    // Task tag 0x11, while the login under way uses 0x10.
    RawInitiator::loginHeader(stray, 0x11, 1, 1, 3, true);
    initiator.sendText(stray, {"HeaderDigest=None"});
    // Reads the next PDU to arrive. Had the stray request been answered, that answer would come
    // first and show tag 0x11 in bytes 16 to 19.
    RawInitiator::Pdu next = login(initiator, {"HeaderDigest=None", "DataDigest=None"}, 1, 3, true,
                                   getBe32(first.bhs + 24) + 1);
    setDebugOutputSink(nullptr);
    EXPECT_EQ(getBe32(next.bhs + 16), 0x10u) << "the answer is the login's own";
    EXPECT_EQ(loginStatus(next), 0);
    EXPECT_FALSE(assertionLogged);
}

TEST_F(Login, SessionTypeCannotChange)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu first = login(initiator, {Initiator, "SessionType=Discovery", "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(first), 0);
    // Leaves out the acknowledgement and asks for a normal session in the middle of a discovery
    // login. No device may be bound on the way to the refusal.
    RawInitiator::Pdu second =
        login(initiator, {"SessionType=Normal", std::string("TargetName=") + TargetName}, 1, 3);
    EXPECT_EQ(loginStatus(second), 0x0200);
    EXPECT_EQ(device->registered, 0);
}

TEST_F(Login, StartInTheOperationalStageCountsAsNoAuthentication)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu response =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "MaxBurstLength=131072"}, 1, 3);
    EXPECT_EQ(loginStatus(response), 0);
    // The value is 4: still in stage 1 with the transit bit clear, although the request asked to
    // move to 3.
    EXPECT_EQ(response.bhs[1], 1 << 2) << "the target's own offers await answers";
    EXPECT_NE(response.text().find("MaxBurstLength=65536"), std::string::npos) << "fitted to the device";
    // The device is bound as soon as this request is accepted, before the login is complete.
    EXPECT_EQ(device->registered, 1);
    // Settles the target's offers, after which the same move is granted: 0x80 | 4 | 3 is 0x87.
    RawInitiator::Pdu next = login(initiator, answersTo(response), 1, 3, true, getBe32(response.bhs + 24) + 1);
    EXPECT_EQ(loginStatus(next), 0);
    EXPECT_EQ(next.bhs[1], 0x80 | 1 << 2 | 3);
    EXPECT_EQ(getBe32(next.bhs + 24), getBe32(response.bhs + 24) + 1);
}

TEST_F(Login, SecondLeadingLoginReplacesTheOldSession)
{
    RawInitiator first;
    ASSERT_TRUE(loginNormal(first));
    RawInitiator second;
    ASSERT_TRUE(loginNormal(second));
    EXPECT_TRUE(first.closedWithoutResponse());
    // One registration for each of the two logins; the second does not take over the binding of
    // the first.
    EXPECT_EQ(device->registered, 2);
}

// A login may take a hundred exchanges; the request after them ends it with an initiator error.
TEST_F(Login, EndsAfterAHundredExchanges)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    // Exchange 1. The loop below makes 2 to 100, so the request after it is number 101, the first
    // one too many.
    RawInitiator::Pdu response = login(
        initiator, {Initiator, std::string("TargetName=") + TargetName, "SessionType=Normal", "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(response), 0);
    for (int exchange = 2; exchange <= 100; ++exchange) {
        // Without the transit bit the login stays in stage 1, so it can go on until the limit ends
        // it.
        response = login(initiator, {"HeaderDigest=None"}, 1, 3, false, getBe32(response.bhs + 24) + 1);
        ASSERT_EQ(response.opcode(), OpLoginRsp) << exchange;
        ASSERT_EQ(loginStatus(response), 0) << exchange;
    }
    response = login(initiator, {"HeaderDigest=None"}, 1, 3, false, getBe32(response.bhs + 24) + 1);
    EXPECT_EQ(loginStatus(response), 0x0200);
    EXPECT_TRUE(initiator.closedWithoutResponse());
}

// A command in the middle of a login is dropped, but its CmdSN is used up all the same: the
// login's last answer already counts it, and the next command takes the CmdSN after it.
TEST_F(Login, CommandDroppedBeforeTheLoginCompletesUsesUpItsCmdSn)
{
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu first =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(first), 0);
    // Login Requests use up no CmdSN, so the first answer still expects the number the test starts
    // with.
    ASSERT_EQ(getBe32(first.bhs + 28), m_cmdSn);
    uint8_t early[BhsLength];
    // The last argument makes it a non-immediate command: an immediate one would not use up its
    // CmdSN, and there would be nothing to count.
    RawInitiator::commandHeader(early, OpNopOut, 0x20, m_cmdSn, false);
    initiator.send(early);
    RawInitiator::Pdu last =
        login(initiator, {"HeaderDigest=None", "DataDigest=None"}, 1, 3, true, getBe32(first.bhs + 24) + 1);
    // The target may answer with offers of its own instead of the transit. One more round settles
    // them, so that the checks below look at the answer that completes the login.
    if (loginStatus(last) == 0 && !(last.bhs[1] & 0x80))
        last = login(initiator, answersTo(last), 1, 3, true, getBe32(last.bhs + 24) + 1);
    ASSERT_EQ(loginStatus(last), 0);
    ASSERT_TRUE(last.bhs[1] & 0x80);
    EXPECT_EQ(getBe32(last.bhs + 28), m_cmdSn + 1) << "ExpCmdSN past the dropped command";
    // The early command was sent by hand, so the fixture's counter has to be moved past it.
    // Reusing the old number would fall below the window.
    m_cmdSn += 1;
    // Tag 0x21 differs from the dropped command's 0x20, so a late answer to that one could not
    // pass for this one.
    RawInitiator::Pdu answer = request(initiator, OpNopOut, 0x21, "", false);
    EXPECT_EQ(answer.opcode(), OpNopIn);
    EXPECT_EQ(getBe32(answer.bhs + 16), 0x21u);
}

// While a connection is in login, neither a closed window nor the ping period sends a NOP-In:
// every answer the initiator reads is the login's own.
class LoginWithoutNopIn : public Login {
protected:
    // Set in the constructor, which gtest runs before SetUp().
    LoginWithoutNopIn() { pingPeriod = 1; }
    void configure() override
    {
        m_savedPending = MaxPendingRequests;
        // ExpCmdSN meets MaxCmdSN at once: the window is closed from the first answer on.
        MaxPendingRequests = 1;
    }
    // The fixture is taken down first, so the old limit comes back only after the service has been
    // through its teardown with the small one.
    void TearDown() override
    {
        Login::TearDown();
        MaxPendingRequests = m_savedPending;
    }

private:
    int m_savedPending = 0;
};

TEST_F(LoginWithoutNopIn, NoNopInIsSentDuringALogin)
{
    // Longer than the ping period, shorter than the login time-out.
    constexpr int PauseMs = 2500;
    RawInitiator initiator;
    ASSERT_TRUE(initiator.connect(port));
    RawInitiator::Pdu first =
        login(initiator, {Initiator, std::string("TargetName=") + TargetName, "AuthMethod=None"}, 0, 1);
    ASSERT_EQ(loginStatus(first), 0);
    RawInitiator::Pdu stray;
    // Receiving nothing for the whole pause is the success here. The login is then finished to
    // show that the connection was quiet, not dead.
    EXPECT_FALSE(initiator.receive(stray, PauseMs)) << "opcode 0x" << std::hex << int(stray.opcode());
    RawInitiator::Pdu last =
        login(initiator, {"HeaderDigest=None", "DataDigest=None"}, 1, 3, true, getBe32(first.bhs + 24) + 1);
    EXPECT_EQ(last.opcode(), OpLoginRsp);
    EXPECT_EQ(loginStatus(last), 0);
}

// The Logout Response tells the initiator the session's negotiated Time2Wait and Time2Retain.
TEST_F(Login, LogoutResponseCarriesTheNegotiatedTime2WaitAndTime2Retain)
{
    RawInitiator initiator;
    // In the negotiation the larger Time2Wait and the smaller Time2Retain win, so 7 and 3 come
    // back only if the target's own values do not override them. Being different, they also reveal
    // swapped fields.
    ASSERT_TRUE(loginNormal(initiator, TargetName,
                            {"MaxRecvDataSegmentLength=8192", "DefaultTime2Wait=7", "DefaultTime2Retain=3"}));
    RawInitiator::Pdu logout = request(initiator, OpLogoutReq, 4);
    ASSERT_EQ(logout.opcode(), OpLogoutRsp);
    EXPECT_EQ(getBe16(logout.bhs + 40), 7) << "Time2Wait";
    EXPECT_EQ(getBe16(logout.bhs + 42), 3) << "Time2Retain";
}
