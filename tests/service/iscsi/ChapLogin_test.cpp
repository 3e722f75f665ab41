#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "ConfCommand.h"
#include "ConfTokenizer.h"
#include "EngineFixture.h"
#include "LogonThrottle.h"
#include "Md5.h"
#include "ThreadLog.h"
#include "iScsiTarget.h"

namespace {

constexpr const char* PeerSecret = "peer-secret-1234";

std::string hex(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string keyValue(const std::string& text, const std::string& key)
{
    size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return std::string();
    at += key.size() + 1;
    return text.substr(at, text.find('\0', at) - at);
}

// The one-way CHAP answer: MD5 of the identifier, the secret and the challenge.
std::string chapResponse(const std::string& identifier, const std::string& secret, const std::string& challenge)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i + 1 < challenge.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(challenge.substr(i, 2), nullptr, 16)));
    uint8_t id = uint8_t(std::stoi(identifier));
    Md5Context context;
    md5Init(context);
    md5Update(context, &id, 1);
    md5Update(context, secret.data(), secret.size());
    md5Update(context, bytes.data(), bytes.size());
    uint8_t digest[Md5DigestSize];
    md5Final(digest, context);
    return hex(digest, sizeof digest);
}

// A fake RAM disk that admits one session at a time.
class SingleSessionDisk : public FakeDevice {
public:
    SingleSessionDisk(iScsiServer* server, const char* name) : FakeDevice(server, name) { m_clustered = false; }
};

// The single-session disk, named by a permission: its logins use CHAP.
class ChapLogin : public EngineFixture {
protected:
    static constexpr const char* SingleTarget = "iqn.2026-12.example.halvex:test.single";

    void SetUp() override
    {
        EngineFixture::SetUp();
        single = new SingleSessionDisk(&server, "RAM1");
        auto* target = new iScsiTarget(&server, SingleTarget);
        ASSERT_TRUE(target->attachToDevice(single, false));
        target->release();
        server.addDevice(single);
        m_permission = std::make_unique<ConfCommand>();
        ConfTokenizer tokenizer("allow -device:RAM1 -chapPeerName:user -chapPeerSecret:\"peer-secret-1234\" "
                                "-chapLocalSecret:\"local-secret-5678\"");
        String error;
        ASSERT_EQ(m_permission->parse(tokenizer, error), 0) << error.data();
        String message;
        ASSERT_EQ(server.allow(*m_permission, message, 0), 0) << message.data();
    }

    // The security stage with the given secret; the last Login Response. `mutual` goes with
    // the answer: the initiator's CHAP_I and CHAP_C.
    RawInitiator::Pdu authenticate(RawInitiator& peer, const std::string& initiatorName, const std::string& secret,
                                   const std::vector<std::string>& mutual = {})
    {
        RawInitiator::Pdu chosen = login(peer,
                                         {"InitiatorName=" + initiatorName, std::string("TargetName=") + SingleTarget,
                                          "SessionType=Normal", "AuthMethod=CHAP"},
                                         0, 1, false);
        if (loginStatus(chosen) != 0 || keyValue(chosen.text(), "AuthMethod") != "CHAP")
            return chosen;
        RawInitiator::Pdu challenge = login(peer, {"CHAP_A=5"}, 0, 1, false, getBe32(chosen.bhs + 24) + 1);
        if (loginStatus(challenge) != 0)
            return challenge;
        std::string text = challenge.text();
        std::string response = chapResponse(keyValue(text, "CHAP_I"), secret, keyValue(text, "CHAP_C"));
        std::vector<std::string> answer = {"CHAP_N=user", "CHAP_R=" + response};
        answer.insert(answer.end(), mutual.begin(), mutual.end());
        return login(peer, answer, 0, 1, true, getBe32(challenge.bhs + 24) + 1);
    }

    // A whole login; its final status.
    uint16_t logIn(RawInitiator& peer, const std::string& initiatorName, const std::string& secret)
    {
        if (!peer.connect(port))
            return 0xFFFF;
        RawInitiator::Pdu security = authenticate(peer, initiatorName, secret);
        if (loginStatus(security) != 0)
            return loginStatus(security);
        RawInitiator::Pdu operational =
            login(peer, {"HeaderDigest=None", "DataDigest=None"}, 1, 3, true, getBe32(security.bhs + 24) + 1);
        for (int round = 0; round < 4 && loginStatus(operational) == 0 && !(operational.bhs[1] & 0x80); ++round)
            operational = login(peer, answersTo(operational), 1, 3, true, getBe32(operational.bhs + 24) + 1);
        return operational.opcode() == OpLoginRsp ? loginStatus(operational) : 0xFFFF;
    }

    // The target counts its sessions under the server lock.
    uint32_t openSessions()
    {
        CritSectionLock guard(server.lock());
        return server.findTarget(SingleTarget)->openSessions();
    }

    // Until only the given number of sessions and connections are left.
    void waitForObjects(int live)
    {
        for (int i = 0; i < 20000 && server.SessionCounter.count() != -live; ++i)
            usleep(1000);
    }

    SingleSessionDisk* single = nullptr;
    std::unique_ptr<ConfCommand> m_permission;
};

}

TEST_F(ChapLogin, FailedLoginLeavesTheSessionCountsAsItFoundThem)
{
    RawInitiator first;
    ASSERT_EQ(logIn(first, InitiatorName, PeerSecret), 0);
    EXPECT_EQ(openSessions(), 1u);

    for (int attempt = 0; attempt < 3; ++attempt) {
        RawInitiator wrong;
        EXPECT_EQ(logIn(wrong, "iqn.2026-12.example.test:intruder", "wrong-secret-0000"), 0x0201);
        EXPECT_TRUE(wrong.closedWithoutResponse());
    }
    waitForObjects(2);
    EXPECT_EQ(openSessions(), 1u);
    EXPECT_EQ(single->registered, 1);
    EXPECT_EQ(single->unregistered, 0);

    RawInitiator second;
    EXPECT_NE(logIn(second, "iqn.2026-12.example.test:second", PeerSecret), 0)
        << "the one session the drive admits is open";
    EXPECT_EQ(openSessions(), 1u);
}

// Inside the delay that failed answers from an address earn, its next answer is put off
// unchecked as "service unavailable", which an initiator retries, the right one too, and
// nothing waits for the turn; another address is not slowed, and after the delay the right
// secret logs in.
TEST_F(ChapLogin, FailedAnswersSlowTheNextFromThatAddress)
{
    for (int attempt = 0; attempt <= LogonThrottle::FreeFailures; ++attempt) {
        RawInitiator wrong;
        EXPECT_EQ(logIn(wrong, InitiatorName, "wrong-secret-0000"), 0x0201) << attempt;
    }
    testing::internal::CaptureStderr();
    RawInitiator early;
    EXPECT_EQ(logIn(early, InitiatorName, PeerSecret), 0x0301) << "inside the delay";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Authentication put off: failed answers are being slowed."),
              std::string::npos);
    {
        RawInitiator other;
        other.setSourceAddress("127.0.0.2");
        EXPECT_EQ(logIn(other, InitiatorName, PeerSecret), 0) << "another address";
    }
    waitForObjects(0);
    // Retried as an initiator retries what is put off, until the delay is over.
    int status = 0x0301;
    for (int attempt = 0; attempt < 200 && status == 0x0301; ++attempt) {
        if (attempt > 0)
            usleep(50 * 1000);
        RawInitiator later;
        status = logIn(later, InitiatorName, PeerSecret);
    }
    EXPECT_EQ(status, 0) << "after the delay";
}

// A discovery session binds no target: naming one that a permission guards asks for no CHAP,
// whatever the initiator offers.
TEST_F(ChapLogin, DiscoverySessionIsNotAskedForChapWhenItOffersIt)
{
    RawInitiator peer;
    ASSERT_TRUE(peer.connect(port));
    RawInitiator::Pdu response = login(peer,
                                       {std::string("InitiatorName=") + InitiatorName,
                                        std::string("TargetName=") + SingleTarget, "SessionType=Discovery",
                                        "AuthMethod=CHAP,None"},
                                       0, 3);
    ASSERT_EQ(response.opcode(), OpLoginRsp);
    EXPECT_EQ(loginStatus(response), 0);
    EXPECT_EQ(keyValue(response.text(), "AuthMethod"), "None");
    EXPECT_TRUE(response.bhs[1] & 0x80) << "the security stage ends in one step";
    EXPECT_EQ(openSessions(), 0u);
}

TEST_F(ChapLogin, AnInitiatorChallengeThatCannotBeDecodedEndsTheLogin)
{
    const uint32_t mask = LogMask;
    LogMask = (LogMask | LogMaskNoStderr) & ~LogMaskNoDebugger;
    ThreadLog log;
    RawInitiator peer;
    RawInitiator::Pdu refused;
    if (peer.connect(port))
        refused = authenticate(peer, InitiatorName, PeerSecret, {"CHAP_I=9", "CHAP_C=0x12zz"});
    bool closed = peer.closedWithoutResponse();
    LogMask = mask;
    EXPECT_EQ(refused.opcode(), OpLoginRsp);
    EXPECT_EQ(loginStatus(refused), 0x020B);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.contains("*ERROR* Authentication failed. Cannot decode 'CHAP_C' correctly."));
}
