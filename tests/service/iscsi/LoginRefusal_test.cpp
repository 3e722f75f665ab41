// Login refusals that only a target without its device, an answer too long for its buffer or
// a stray PDU bring about, on the wire: the status in the Login Response, the connection closed
// after it, the log line; libiscsi, a real initiator, reports the same status. An initiator's
// challenge that cannot be decoded is in ChapLogin_test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ThreadLog.h"
#include "iScsiTarget.h"

namespace {

constexpr const char* InactiveTarget = "iqn.2026-12.example.halvex:test.ram1";

class LoginRefusal : public EngineFixture {
protected:
    void configure() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = 1;
        LogMask = (LogMask | LogMaskNoStderr) & ~LogMaskNoDebugger;
        broken = new FakeDevice(&server, "RAM1");
        broken->openResult = false;
        auto* target = new iScsiTarget(&server, InactiveTarget);
        ASSERT_TRUE(target->attachToDevice(broken, true)) << "the configuration keeps a target whose device failed";
        target->release();
        server.addDevice(broken);
    }
    void TearDown() override
    {
        EngineFixture::TearDown();
        LogLevel = m_level;
        LogMask = m_mask;
    }

    // The first Login Request of a connection, asking for the operational stage.
    RawInitiator::Pdu firstLogin(RawInitiator& initiator, std::vector<std::string> pairs, bool transit = true)
    {
        EXPECT_TRUE(initiator.connect(port));
        pairs.insert(pairs.begin(), std::string("InitiatorName=") + InitiatorName);
        return login(initiator, pairs, 0, 1, transit);
    }

    static std::vector<std::string> normal(const char* target)
    {
        return {std::string("TargetName=") + target, "SessionType=Normal", "AuthMethod=None"};
    }

    // A refused login's response: opcode, status, no text, and the connection ended after it.
    static void expectRefused(RawInitiator& initiator, const RawInitiator::Pdu& response, uint16_t status)
    {
        EXPECT_EQ(response.opcode(), OpLoginRsp);
        EXPECT_EQ(loginStatus(response), status);
        EXPECT_EQ(pduDataLength(response.bhs), 0u);
        EXPECT_TRUE(initiator.closedWithoutResponse());
    }

    // The login status libiscsi's iscsi-inq reports, or "logged in".
    std::string libiscsiStatus(const char* target) const
    {
        std::string command = "iscsi-inq -i iqn.2026-12.example.test:peer iscsi://127.0.0.1:" + std::to_string(port) +
                              "/" + target + "/0 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return "no iscsi-inq";
        std::string output;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        if (pclose(pipe) == 0)
            return "logged in";
        size_t end = output.find(')', output.find("Status: "));
        size_t start = output.rfind('(', end);
        return end == std::string::npos || start == std::string::npos ? output
                                                                       : output.substr(start + 1, end - start - 1);
    }

    ThreadLog log;
    FakeDevice* broken = nullptr;

private:
    int m_level = 0;
    uint32_t m_mask = 0;
};

}

TEST_F(LoginRefusal, ATargetWhoseDeviceDidNotOpenIsNotActive)
{
    RawInitiator initiator;
    expectRefused(initiator, firstLogin(initiator, normal(InactiveTarget)), 0x0301);
    EXPECT_TRUE(log.contains(std::string("Reject: target '") + InactiveTarget + "' device 'RAM1' is not active."));
    EXPECT_EQ(libiscsiStatus(InactiveTarget), "769");
    EXPECT_EQ(broken->registered, 0) << "no session reached the device";
}

TEST_F(LoginRefusal, ATargetBeingRemovedIsNotActive)
{
    {
        CritSectionLock guard(server.lock());
        device->target()->setActive(false);
    }
    RawInitiator initiator;
    expectRefused(initiator, firstLogin(initiator, normal(TargetName)), 0x0301);
    EXPECT_TRUE(log.contains(std::string("Reject: target '") + TargetName + "' device 'RAM0' is not active."));
    EXPECT_EQ(libiscsiStatus(TargetName), "769");
}

TEST_F(LoginRefusal, ADeviceThatFailsToOpenForTheSession)
{
    device->registerResult = false;
    RawInitiator initiator;
    expectRefused(initiator, firstLogin(initiator, normal(TargetName)), 0x0301);
    EXPECT_TRUE(log.contains("*ERROR* Login request: device open failed."));
    EXPECT_EQ(libiscsiStatus(TargetName), "769");
}

TEST_F(LoginRefusal, AnAnswerTooLongForItsBuffer)
{
    // Each unknown key comes back as "<key>=NotUnderstood": 800 of them need twice the buffer.
    std::vector<std::string> pairs = {"SessionType=Discovery", "AuthMethod=None"};
    for (int i = 0; i < 800; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "Xk%03d=1", i);
        pairs.push_back(key);
    }
    RawInitiator initiator;
    expectRefused(initiator, firstLogin(initiator, pairs), 0x0302);
    EXPECT_TRUE(log.contains("Reject: the answer does not fit in 8192 bytes."));
}

// A PDU reaches the login's task only when it continues a task by its tag: a Data-Out.
TEST_F(LoginRefusal, APduOtherThanALoginDuringTheLogin)
{
    RawInitiator initiator;
    RawInitiator::Pdu first = firstLogin(initiator, normal(TargetName), false);
    ASSERT_EQ(loginStatus(first), 0);
    ASSERT_FALSE(first.bhs[1] & 0x80) << "the login stays in the security stage";
    RawInitiator::Pdu refused = request(initiator, OpDataOut, 0x10, "", false);
    expectRefused(initiator, refused, 0x020B);
    EXPECT_TRUE(log.contains("Invalid opcode 0x05 during login."));
}
