/*
 * Tests the target's side of CHAP by calling iScsiChap directly, without a socket. The fixture
 * plays the login: allow() adds records, start() begins a login with a new key set, and send()
 * passes in one request's keys and collects the answer. Records have to be added before start(),
 * which already asks whether authentication is required. Most tests go through toChallenge() to
 * get the target's challenge, compute a digest from it and check the status, the stage and the
 * captured log. The digests come from the project's MD5 and, in one test, from the openssl tool as
 * well.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "AllowEntry.h"
#include "BinaryValue.h"
#include "CapturedLog.h"
#include "LoginStatus.h"
#include "Md5.h"
#include "common.h"
#include "LogonThrottle.h"
#include "iScsiChap.h"
#include "iScsiParams.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Keys = std::map<std::string, std::string>;

// Passed to start() by default. The target answers with this name in mutual CHAP when the record
// has no local name.
constexpr const char* TargetName = "iqn.2026-12.example.halvex:host.spti:cddvd.e";
constexpr const char* PeerSecret = "initiator-secret-1";
constexpr const char* LocalSecret = "target-secret-22";

// The CHAP response: MD5 over the identifier byte, the secret and the challenge, in this order and
// with nothing between them.
Bytes chapMd5(uint8_t id, const std::string& secret, const Bytes& challenge)
{
    Md5Context context;
    md5Init(context);
    md5Update(context, &id, 1);
    md5Update(context, secret.data(), secret.size());
    md5Update(context, challenge.data(), challenge.size());
    Bytes digest(Md5DigestSize);
    md5Final(digest.data(), context);
    return digest;
}

// The same digest from openssl, over id || secret || challenge written to a file.
Bytes opensslChapMd5(uint8_t id, const std::string& secret, const Bytes& challenge)
{
    // mkstemp() writes the real name over the X's, so this must be a writable array.
    char path[] = "/tmp/chap_md5_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    Bytes message{id};
    message.insert(message.end(), secret.begin(), secret.end());
    message.insert(message.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(write(fd, message.data(), message.size()), ssize_t(message.size()));
    close(fd);
    // With -r openssl prints the digest first on the line, so the hex digits start at hex[0].
    std::string command = std::string("openssl dgst -md5 -r ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_TRUE(pipe) << "openssl is needed for this test";
    char hex[64] = {};
    if (pipe) {
        EXPECT_TRUE(fgets(hex, sizeof hex, pipe));
        pclose(pipe);
    }
    // Only now, after pclose(), has openssl finished with the file.
    unlink(path);
    Bytes digest;
    // Two digits make one byte. If openssl printed nothing the digest stays empty, and the
    // caller's comparison fails.
    for (int i = 0; i < 2 * Md5DigestSize && hex[i] && hex[i + 1]; i += 2)
        digest.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return digest;
}

// The buffer gets the size base64BinarySize() asks for; the text is then cut at the terminator.
// The result begins with a two-character prefix, which the log test strips.
std::string base64(const Bytes& bytes)
{
    std::string text(size_t(base64BinarySize(int(bytes.size()))), '\0');
    EXPECT_TRUE(encodeBase64Binary(bytes.data(), int(bytes.size()), text.data(), int(text.size())));
    text.resize(text.find('\0'));
    return text;
}

// The prefix and format can be changed so that a test can send upper-case digits after "0X".
std::string hex(const Bytes& bytes, const char* prefix = "0x", const char* format = "%02x")
{
    std::string text = prefix;
    for (uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, format, byte);
        text += pair;
    }
    return text;
}

// The target writes its challenge and its answer in hex.
Bytes decodeHex(const std::string& text)
{
    // Two digits make one byte, so a buffer as long as the text is more than enough. It shrinks to
    // the decoded count: the 66 characters of a challenge give 32 bytes.
    Bytes bytes(text.size());
    EXPECT_EQ(text.substr(0, 2), "0x");
    EXPECT_TRUE(isHexBinary(text.c_str())) << text;
    bytes.resize(size_t(decodeHexBinary(text.c_str(), bytes.data(), int(bytes.size()))));
    return bytes;
}

// One login's security stage, driven as the login drives it: keys negotiated, one
// authentication step, the answer built, the response counted.
class ChapTest : public ::testing::Test {
protected:
    // Raises the log level and sends the output to captureLog, where logged() and logLines find
    // it. The old level and mask are kept for TearDown(), as both are global and would affect
    // later tests.
    void SetUp() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = 5;
        LogMask = (0x1FFFFF | LogMaskNoStderr) & ~LogMaskNoDebugger;
        setDebugOutputSink(captureLog);
        logLines.clear();
    }
    void TearDown() override
    {
        // The sink goes first, so nothing more is captured once the test is over.
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
    }

    // Adds a record after those already there; the order matters where several records fit. The
    // local secret has a value even if no local name is given, so mutual CHAP works by default. An
    // empty string leaves that part of the record unset.
    void allow(const char* device, const char* peerName, const char* peerSecret, const char* localName = "",
               const char* localSecret = LocalSecret)
    {
        AllowEntry* entry = new AllowEntry;
        entry->m_device = device;
        entry->m_chapPeerName = peerName;
        entry->m_chapPeerSecret = peerSecret;
        entry->m_chapLocalName = localName;
        entry->m_chapLocalSecret = localSecret;
        m_allow.append(entry);
    }

    // Begins a new login with new keys, a new iScsiChap and the counter at 0. The log is emptied,
    // so later checks see only this login's lines.
    void start(const char* target = TargetName, const char* device = "E:")
    {
        logLines.clear();
        m_counter = 0;
        m_params.reset(iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION));
        ASSERT_TRUE(m_params);
        // The values 0x12 and 7 appear in the log as the prefix "[12,7]: ", the first one in hex.
        // expectFailure() relies on it.
        m_chap = std::make_unique<iScsiChap>(ChapLogin{m_allow, m_lock, target, device, 0x12, 7, m_throttle, ++m_address});
        // As in the login: with no authentication required only None is acceptable, so an offer of
        // "CHAP,None" settles on None.
        if (!m_chap->isRequired()) {
            iScsiParam* method = m_params->find("AuthMethod", KEY_USAGE_BY_BOTH);
            method->m_text = KeyWordNone;
            method->m_acceptable = KeyWordNone;
        }
    }

    // One request and its answer. Returns the status of the authentication step; the keys of the
    // answer are left in m_answer.
    uint16_t send(const std::vector<std::string>& pairs)
    {
        std::string text;
        // Each pair ends with its own NUL, the form of login text on the wire.
        for (const std::string& pair : pairs)
            text += pair + '\0';
        constexpr uint32_t filter = KEY_USAGE_SECURITY | KEY_USAGE_LEADING | KEY_USAGE_BY_TARGET;
        EXPECT_EQ(m_params->updateFromString(text.data(), uint32_t(text.size()), filter), 0u) << text;
        // Must run between the two key set calls: it reads what updateFromString() stored and sets
        // what createKeys() then writes.
        uint16_t status = m_chap->handleAuth(*m_params, m_counter);
        // Cleared before the status is looked at, so a failed step leaves no answer from the step
        // before.
        m_answer.clear();
        if (!status) {
            std::vector<char> buffer(8192);
            bool complete = false;
            int length = m_params->createKeys(buffer.data(), uint32_t(buffer.size()), filter, complete);
            EXPECT_GE(length, 0);
            // The answer is a row of NUL-terminated pairs. "CHAP_A=5" has 8 characters, so the
            // next pair starts 9 further on.
            for (int pos = 0; pos < length;) {
                std::string pair(buffer.data() + pos);
                pos += int(pair.size()) + 1;
                // Splits at the first '=' only; a base64 value may end in more of them.
                size_t equals = pair.find('=');
                m_answer[pair.substr(0, equals)] = pair.substr(equals + 1);
            }
        }
        // Counts the response, also after a failure, as the next handleAuth() expects the number
        // of responses so far.
        ++m_counter;
        return status;
    }

    // CHAP chosen and the challenge received; the identifier is 2.
    Bytes toChallenge(const std::vector<std::string>& firstKeys = {"SessionType=Normal"})
    {
        std::vector<std::string> first = firstKeys;
        first.push_back("InitiatorName=iqn.2026-12.example:client");
        first.push_back("AuthMethod=CHAP,None");
        // It takes two requests: the first only settles the method, and the challenge comes once
        // the initiator has named algorithm 5, which is MD5.
        EXPECT_EQ(send(first), 0);
        EXPECT_EQ(m_chap->stage(), iScsiChap::AuthChapChosen);
        EXPECT_EQ(send({"CHAP_A=5"}), 0);
        EXPECT_EQ(m_chap->stage(), iScsiChap::AuthChallengeSent);
        return decodeHex(m_answer["CHAP_C"]);
    }

    // A refusal must show in three places: the returned status, the stage and a log line with this
    // login's prefix.
    void expectFailure(uint16_t status, uint16_t expected, const char* line)
    {
        EXPECT_EQ(status, expected);
        EXPECT_EQ(m_chap->stage(), iScsiChap::AuthFailed);
        EXPECT_TRUE(logged(std::string("[12,7]: ") + line)) << line;
    }

    ItemList m_allow;
    CritSection m_lock;
    // Each login from an address of its own: the throttle is tried by the engine's tests.
    LogonThrottle m_throttle;
    // Goes up with each start().
    uint32_t m_address = 0;
    std::unique_ptr<iScsiParams> m_params;
    // Declared after the list, the lock and the throttle it is built with, so it is destroyed
    // before them.
    std::unique_ptr<iScsiChap> m_chap;
    uint32_t m_counter = 0;
    // The pairs of the last answer. Reading a missing key with [] adds it as an empty string, so
    // tests for "no answer" use empty() or count().
    Keys m_answer;
    int m_level = 0;
    uint32_t m_mask = 0;
};

// CHAP is required only if a record names the target's device; one without a device doesn't count.
// When it is required, None is still enough for a discovery session.
TEST_F(ChapTest, ChoosesTheMethodByTheRecordsOfTheDevice)
{
    struct Row {
        const char* name;
        const char* recordDevice; // null: no record
        const char* target;
        const char* device;
        std::vector<std::string> keys;
        uint16_t status;
        iScsiChap::Stage stage;
        // Null means that this login must log nothing under its prefix.
        const char* line;
    };
    // The row with the device in other case sends no SessionType and is refused like a Normal
    // session, so None passes only if the initiator says Discovery.
    const Row rows[] = {
        {"no record, None", nullptr, TargetName, "E:", {"AuthMethod=None"}, 0, iScsiChap::AuthDone,
         "Anonymous connection allowed."},
        {"no record, CHAP or None", nullptr, TargetName, "E:", {"AuthMethod=CHAP,None"}, 0, iScsiChap::AuthDone,
         "Anonymous connection allowed."},
        {"record of another device", "F:", TargetName, "E:", {"AuthMethod=None"}, 0, iScsiChap::AuthDone,
         "Anonymous connection allowed."},
        {"record without device", "", TargetName, "E:", {"AuthMethod=None"}, 0, iScsiChap::AuthDone,
         "Anonymous connection allowed."},
        {"discovery without target", "E:", "", "", {"SessionType=Discovery", "AuthMethod=None"}, 0,
         iScsiChap::AuthDone, "Anonymous connection allowed."},
        {"record, None, Normal", "E:", TargetName, "E:", {"SessionType=Normal", "AuthMethod=None"},
         LoginStatusAuthFailure, iScsiChap::AuthFailed, "*ERROR* Authentication required."},
        {"record in other case, None", "e:", TargetName, "E:", {"AuthMethod=None"}, LoginStatusAuthFailure,
         iScsiChap::AuthFailed, "*ERROR* Authentication required."},
        {"record, None, Discovery", "E:", TargetName, "E:", {"SessionType=Discovery", "AuthMethod=None"}, 0,
         iScsiChap::AuthDone, "Anonymous discovery session allowed."},
        {"record, CHAP", "E:", TargetName, "E:", {"AuthMethod=CHAP,None"}, 0, iScsiChap::AuthChapChosen,
         "CHAP authentication selected."},
        {"no AuthMethod yet", "E:", TargetName, "E:", {"InitiatorName=iqn.2026-12.example:client"}, 0,
         iScsiChap::AuthNotStarted, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_allow.clear();
        if (row.recordDevice)
            allow(row.recordDevice, "user", PeerSecret);
        start(row.target, row.device);
        EXPECT_EQ(send(row.keys), row.status);
        EXPECT_EQ(m_chap->stage(), row.stage);
        if (row.line)
            EXPECT_TRUE(logged(std::string("[12,7]: ") + row.line));
        else
            EXPECT_FALSE(logged("[12,7]: "));
    }
}

// Sets the negotiated result by hand, because send() would run it through the key set first. The
// authentication step has to refuse these results by itself.
TEST_F(ChapTest, RefusesMethodsTheKeySetLetThrough)
{
    struct Row {
        const char* name;
        bool record;
        const char* method;
        // Added to KEY_STATE_DONE, so that a finished key can also carry the reject mark.
        uint32_t extraState;
        const char* line;
    };
    // In the last row start() has narrowed the method to None; the test then puts CHAP in its
    // place, with no record to check a response against.
    const Row rows[] = {
        {"rejected", true, "CHAP", KEY_REJECT, "*ERROR* Rejected offered authentication method."},
        {"other method, required", true, "SRP", 0, "*ERROR* CHAP authentication required."},
        {"CHAP, nothing required", false, "CHAP", 0, "*ERROR* Authentication failed. No initiator secrets defined."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_allow.clear();
        if (row.record)
            allow("E:", "user", PeerSecret);
        start();
        iScsiParam* method = m_params->find("AuthMethod", KEY_USAGE_BY_BOTH);
        method->m_text = row.method;
        method->m_state = KEY_STATE_DONE | row.extraState;
        expectFailure(m_chap->handleAuth(*m_params, 0), LoginStatusAuthFailure, row.line);
        // The status is returned once. A second call gives 0, so a caller must end the login at
        // the first status and not take this 0 for success.
        EXPECT_EQ(m_chap->handleAuth(*m_params, 1), 0) << "a failed stage does nothing more";
    }
}

TEST_F(ChapTest, SendsAFreshChallengeInTheSecondResponse)
{
    allow("E:", "user", PeerSecret);
    start();
    Bytes first = toChallenge();
    EXPECT_EQ(m_answer["CHAP_A"], "5");
    EXPECT_EQ(m_answer["CHAP_I"], "2");
    // The prefix "0x" and two digits for each of 32 bytes: 2 + 64 = 66.
    EXPECT_EQ(m_answer["CHAP_C"].size(), 66u);
    EXPECT_EQ(first.size(), 32u);
    // A buffer that was never filled would be all zeros.
    EXPECT_NE(first, Bytes(32, 0));

    // A second login must get another challenge, or a recorded response could be used again.
    start();
    EXPECT_NE(toChallenge(), first);
}

// The response may come in base64 or in hex of either case, but it must decode to exactly 16 bytes
// with the right digest.
TEST_F(ChapTest, ChecksTheResponse)
{
    allow("E:", "user", PeerSecret);
    enum Form { Base64, HexLower, HexUpper };
    struct Row {
        const char* name;
        const char* chapName;
        const char* secret;
        uint8_t id;
        int length; // bytes of the digest sent; 17 adds one
        Form form;
        uint16_t status;
        const char* line;
    };
    const char* wrong = "*ERROR* Authentication failed. Wrong response returned.";
    // The name is compared without regard to case and isn't part of the digest, so "USER" passes.
    // The target sent identifier 2, so a digest made with 1 is wrong. An unknown name has a status
    // of its own, unlike a wrong secret.
    const Row rows[] = {
        {"base64", "user", PeerSecret, 2, 16, Base64, 0, nullptr},
        {"hex", "user", PeerSecret, 2, 16, HexLower, 0, nullptr},
        {"upper-case hex", "user", PeerSecret, 2, 16, HexUpper, 0, nullptr},
        {"name in other case", "USER", PeerSecret, 2, 16, Base64, 0, nullptr},
        {"15 bytes", "user", PeerSecret, 2, 15, Base64, LoginStatusAuthFailure, wrong},
        {"15 bytes hex", "user", PeerSecret, 2, 15, HexLower, LoginStatusAuthFailure, wrong},
        {"17 bytes", "user", PeerSecret, 2, 17, Base64, LoginStatusAuthFailure, wrong},
        {"17 bytes hex", "user", PeerSecret, 2, 17, HexLower, LoginStatusAuthFailure, wrong},
        {"wrong secret", "user", "initiator-secret-2", 2, 16, Base64, LoginStatusAuthFailure, wrong},
        {"wrong identifier", "user", PeerSecret, 1, 16, Base64, LoginStatusAuthFailure, wrong},
        {"unknown name", "mallory", PeerSecret, 2, 16, Base64, LoginStatusAuthorizationFailure,
         "*ERROR* Authentication failed. Name 'mallory' not found in allowed names list."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        Bytes digest = chapMd5(row.id, row.secret, toChallenge());
        // 16 leaves the digest as it is, 15 drops its last byte, and 17 adds 0x5a after a correct
        // digest, which must not pass on its first 16 bytes.
        digest.resize(size_t(row.length), 0x5a);
        std::string response = row.form == Base64   ? base64(digest)
                               : row.form == HexLower ? hex(digest)
                                                      : hex(digest, "0X", "%02X");
        uint16_t status = send({"CHAP_N=" + std::string(row.chapName), "CHAP_R=" + response});
        if (row.line) {
            expectFailure(status, row.status, row.line);
            continue;
        }
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(m_chap->isDone());
        EXPECT_TRUE(m_answer.empty()) << "one-way CHAP answers nothing";
        // The response is removed from the key set once it has been checked.
        EXPECT_EQ(m_params->find("CHAP_R", KEY_USAGE_BY_INITIATOR)->m_text.length(), 0);
        EXPECT_EQ(send({}), 0) << "a finished stage does nothing more";
        EXPECT_TRUE(m_answer.empty());
    }
}

// A missing key is reported by name, while a value that can't be decoded counts as a wrong
// response.
TEST_F(ChapTest, RefusesMalformedOrMissingResponses)
{
    allow("E:", "user", PeerSecret);
    start();
    toChallenge();
    expectFailure(send({"CHAP_N=user"}), LoginStatusAuthFailure,
                  "*ERROR* Authentication failed. Initiator didn't return 'CHAP_N' or 'CHAP_R'.");

    start();
    toChallenge();
    // After the prefix there are three characters, and base64 comes in groups of four. The
    // decoder's own message must mask the value too.
    expectFailure(send({"CHAP_N=user", "CHAP_R=0bQQ="}), LoginStatusAuthFailure,
                  "*ERROR* Authentication failed. Wrong response returned.");
    EXPECT_TRUE(logged("decodeBinary: invalid binary value '********'"));
    EXPECT_FALSE(logged("0bQQ="));
}

// The digest here is the correct one for an empty secret. It must still be refused, or a record
// without a secret would let in whoever knows its name.
TEST_F(ChapTest, EmptyPeerSecretNeverAuthenticates)
{
    allow("E:", "user", "");
    start();
    Bytes challenge = toChallenge();
    expectFailure(send({"CHAP_N=user", "CHAP_R=" + base64(chapMd5(2, "", challenge))}), LoginStatusAuthFailure,
                  "*ERROR* Authentication failed. Wrong response returned.");
}

// Several records may fit one name, and the login passes if any of them has the right secret. A
// record with neither name nor device fits everyone.
TEST_F(ChapTest, WalksTheRecordsOfTheDevice)
{
    allow("F:", "other", "other-secret-33");
    allow("E:", "user", PeerSecret);
    allow("e:", "user", "second-secret-44");
    allow("", "", "any-name-secret-55");
    struct Row {
        const char* name;
        const char* chapName;
        const char* secret;
        uint16_t status;
    };
    // "other" belongs to F:, so its own record is passed over. The record without a name still
    // takes the name, so the secret is what fails and the status is that of a wrong secret.
    const Row rows[] = {
        {"first of two records", "user", PeerSecret, 0},
        {"second of two records", "user", "second-secret-44", 0},
        {"record without name or device", "anyone", "any-name-secret-55", 0},
        {"record of another device", "other", "other-secret-33", LoginStatusAuthFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        Bytes challenge = toChallenge();
        EXPECT_EQ(send({"CHAP_N=" + std::string(row.chapName), "CHAP_R=" + base64(chapMd5(2, row.secret, challenge))}),
                  row.status);
    }

    // Without the record that fits any name, nothing on E: knows "other", and the same response
    // now gets the status for an unknown name.
    m_allow.clear();
    allow("F:", "other", "other-secret-33");
    allow("E:", "user", PeerSecret);
    start();
    Bytes challenge = toChallenge();
    expectFailure(send({"CHAP_N=other", "CHAP_R=" + base64(chapMd5(2, "other-secret-33", challenge))}),
                  LoginStatusAuthorizationFailure,
                  "*ERROR* Authentication failed. Name 'other' not found in allowed names list.");
}

// The record's device and the target's device may be written differently: one drive is one name.
TEST_F(ChapTest, ARecordAuthenticatesForEverySpellingOfItsDrive)
{
    struct Row {
        const char* record;
        const char* device;
        uint16_t status;
    };
    // In C++ source "\\\\.\\E:" is the text \\.\E:. The last row makes sure that names are
    // compared whole: PhysicalDrive1 is only the beginning of PhysicalDrive10.
    const Row rows[] = {
        {"E:", "\\\\.\\E:", 0},
        {"\\\\.\\E:", "E:", 0},
        {"e:", "\\\\.\\E:", 0},
        {"PhysicalDrive1", "\\\\.\\PhysicalDrive1", 0},
        {"\\\\.\\PhysicalDrive1", "PhysicalDrive1", 0},
        {"F:", "\\\\.\\E:", LoginStatusAuthorizationFailure},
        {"PhysicalDrive10", "PhysicalDrive1", LoginStatusAuthorizationFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.record) + " / " + row.device);
        m_allow.clear();
        allow(row.record, "user", PeerSecret);
        // This record makes CHAP required in each row, also where the first one names another
        // drive. Without it those logins would settle on None and never get a challenge.
        allow(row.device, "other", "other-secret-33");
        start(TargetName, row.device);
        Bytes challenge = toChallenge();
        EXPECT_EQ(send({"CHAP_N=user", "CHAP_R=" + base64(chapMd5(2, PeerSecret, challenge))}), row.status);
    }
}

// The other tests compute their digests with the project's own MD5, so an error in it could cancel
// out. Here openssl checks both directions.
TEST_F(ChapTest, MutualAnswerMatchesAnIndependentMd5)
{
    allow("E:", "user", PeerSecret, "target-user");
    start();
    Bytes challenge = toChallenge();
    Bytes response = opensslChapMd5(2, PeerSecret, challenge);
    ASSERT_EQ(response, chapMd5(2, PeerSecret, challenge));
    // 17 bytes, so the peer's challenge differs in length from the target's 32.
    Bytes peerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32,
                           0x10, 0x42};
    EXPECT_EQ(send({"CHAP_N=user", "CHAP_R=" + base64(response), "CHAP_I=77", "CHAP_C=" + hex(peerChallenge)}), 0);
    EXPECT_TRUE(m_chap->isDone());
    EXPECT_EQ(m_answer["CHAP_N"], "target-user");
    // The target's answer uses the peer's identifier and challenge with the local secret: 77, not
    // the 2 of the target's own challenge.
    EXPECT_EQ(decodeHex(m_answer["CHAP_R"]), opensslChapMd5(77, LocalSecret, peerChallenge));
}

// The target proves itself only if the initiator sends both an identifier and a challenge. With
// just one of them the login still succeeds, as one-way CHAP without an answer.
TEST_F(ChapTest, MutualAnswers)
{
    struct Row {
        const char* name;
        const char* localName;
        std::vector<std::string> peerKeys; // "C" stands for a base64 peer challenge
        size_t challengeBytes;
        const char* answeredName; // null: one-way
    };
    // 4096 bytes is the longest challenge accepted; MutualRefusesBadChallenges tries 4097.
    const Row rows[] = {
        {"local name", "target-user", {"CHAP_I=9", "C"}, 16, "target-user"},
        {"no local name: the target's name", "", {"CHAP_I=9", "C"}, 16, TargetName},
        {"longest challenge", "target-user", {"CHAP_I=9", "C"}, 4096, "target-user"},
        {"identifier only: one-way", "target-user", {"CHAP_I=9"}, 16, nullptr},
        {"challenge only: one-way", "target-user", {"C"}, 16, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_allow.clear();
        allow("E:", "user", PeerSecret, row.localName);
        start();
        Bytes challenge = toChallenge();
        Bytes peerChallenge(row.challengeBytes);
        // A pattern that doesn't repeat within 256 bytes, so lost or swapped bytes change the
        // digest. It starts 3, 10, 17 and wraps at index 37, where 262 becomes 6.
        for (size_t i = 0; i < peerChallenge.size(); ++i)
            peerChallenge[i] = uint8_t(i * 7 + 3);
        std::vector<std::string> keys = {"CHAP_N=user", "CHAP_R=" + base64(chapMd5(2, PeerSecret, challenge))};
        for (const std::string& key : row.peerKeys)
            keys.push_back(key == "C" ? "CHAP_C=" + base64(peerChallenge) : key);
        EXPECT_EQ(send(keys), 0);
        EXPECT_TRUE(m_chap->isDone());
        if (!row.answeredName) {
            EXPECT_TRUE(m_answer.empty());
            continue;
        }
        EXPECT_EQ(m_answer["CHAP_N"], row.answeredName);
        EXPECT_EQ(decodeHex(m_answer["CHAP_R"]), chapMd5(9, LocalSecret, peerChallenge));
    }
}

// The initiator's own response is correct in each row, so the refusal comes from the mutual half
// alone.
TEST_F(ChapTest, MutualRefusesBadChallenges)
{
    struct Row {
        const char* name;
        const char* localSecret;
        std::string peerChallenge; // "ours" sends the target's challenge back
        uint16_t status;
        const char* line;
    };
    const char* undecodable = "*ERROR* Authentication failed. Cannot decode 'CHAP_C' correctly.";
    // A challenge that can't be decoded or is too long is an invalid request. A returned challenge
    // or a missing local secret is an authentication failure.
    const Row rows[] = {
        {"our own challenge", LocalSecret, "ours", LoginStatusAuthFailure,
         "*ERROR* Authentication failed. Initiator returned the target's challenge."},
        {"base64 of a wrong length", LocalSecret, "0bQQ=", LoginStatusInvalidDuringLogin, undecodable},
        {"prefix only", LocalSecret, "0x", LoginStatusInvalidDuringLogin, undecodable},
        {"not binary", LocalSecret, "challenge", LoginStatusInvalidDuringLogin, undecodable},
        {"longer than 4096 bytes", LocalSecret, base64(Bytes(4097, 0x11)), LoginStatusInvalidDuringLogin,
         undecodable},
        {"no local secret", "", "0x0102030405060708", LoginStatusAuthFailure,
         "*ERROR* Authentication failed. Initiator secret is not found."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_allow.clear();
        allow("E:", "user", PeerSecret, "target-user", row.localSecret);
        start();
        Bytes challenge = toChallenge();
        // The target sent its challenge in hex and gets it back in base64, so it must compare the
        // decoded bytes and not the text.
        std::string peerChallenge = row.peerChallenge == "ours" ? base64(challenge) : row.peerChallenge;
        uint16_t status = send({"CHAP_N=user", "CHAP_R=" + base64(chapMd5(2, PeerSecret, challenge)), "CHAP_I=3",
                                "CHAP_C=" + peerChallenge});
        expectFailure(status, row.status, row.line);
        // Nothing may be answered here: a digest over the target's own challenge is just what the
        // initiator would need as its response.
        EXPECT_TRUE(m_answer.empty());
    }
}

// Runs a complete mutual login, so challenges and responses of both directions pass through the
// log code.
TEST_F(ChapTest, LogShowsNoChallengeResponseOrSecret)
{
    allow("E:", "user", PeerSecret, "target-user");
    start();
    Bytes challenge = toChallenge();
    Bytes response = chapMd5(2, PeerSecret, challenge);
    Bytes peerChallenge(16, 0x3c);
    EXPECT_EQ(send({"CHAP_N=user", "CHAP_R=" + hex(response), "CHAP_I=5", "CHAP_C=" + base64(peerChallenge)}), 0);
    // An assertion that stops the test, because substr(2) below would throw on the empty string of
    // a missing key.
    ASSERT_EQ(m_answer.count("CHAP_R"), 1u);

    EXPECT_TRUE(logged(">>> CHAP_C=********."));
    EXPECT_TRUE(logged(">>> CHAP_R=********."));
    EXPECT_TRUE(logged("<<< String param 'CHAP_R': received '********', accepted '********'"));
    EXPECT_TRUE(logged("<<< String param 'CHAP_C': received '********', accepted '********'"));
    // Values are listed without their prefix, so they are found however the line writes it. The
    // target's challenge and the initiator's response are listed in both encodings, as a line
    // could show either.
    const std::string hidden[] = {
        base64(challenge).substr(2), hex(challenge).substr(2),     hex(response).substr(2),
        base64(response).substr(2), base64(peerChallenge).substr(2), m_answer["CHAP_R"].substr(2),
        PeerSecret,                 LocalSecret,
    };
    // Covers every line since start(), not only those that name a CHAP key.
    for (const std::string& line : logLines) {
        for (const std::string& text : hidden)
            EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
}

}

TEST(AllowEntryNames, ADriveIsNamedInEverySpelling)
{
    ItemList records;
    auto* entry = new AllowEntry;
    entry->m_device = "E:";
    records.append(entry);
    EXPECT_TRUE(AllowEntry::namesDevice(records, "E:"));
    EXPECT_TRUE(AllowEntry::namesDevice(records, "e:"));
    EXPECT_TRUE(AllowEntry::namesDevice(records, "\\\\.\\E:"));
    EXPECT_FALSE(AllowEntry::namesDevice(records, "F:"));
    EXPECT_FALSE(AllowEntry::namesDevice(records, ""));
}
