#include <gtest/gtest.h>
#include <cstdio>
#include <string>

#include "BinaryValue.h"
#include "ControlFixture.h"
#include "Md5.h"
#include "ObjectId.h"
#include "RunOptions.h"
#include "iScsiDevice.h"

namespace {

constexpr const char ChapParameters[] =
    "<authentication><CtlAuthMode value=\"chap\"/><CtlAuthServerName value=\"server\"/>"
    "<CtlAuthServerSecret value=\"serversecret\"/><CtlAuthClientName value=\"client\"/>"
    "<CtlAuthClientSecret value=\"clientsecret\"/></authentication>";

const std::string InvalidParameter = "106 Invalid command parameter.\r\n\r\nInvalid parameter.\r\n\r\n";
const std::string WrongState = "101 An unknown command.\r\n\r\nWrong auth state.\r\n\r\n";

std::string md5(const std::string& bytes)
{
    Md5Context context;
    md5Init(context);
    md5Update(context, bytes.data(), bytes.size());
    uint8_t digest[16];
    md5Final(digest, context);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

std::string base64(const std::string& bytes)
{
    char text[512];
    encodeBase64Binary(bytes.data(), int(bytes.size()), text, sizeof text);
    return text;
}

std::string hexText(const std::string& bytes)
{
    char text[512];
    encodeHexBinary(bytes.data(), int(bytes.size()), text, sizeof text);
    return text;
}

// The value of name="value" in a reply.
std::string valueIn(const std::string& reply, const std::string& name)
{
    size_t at = reply.find(name + "=\"");
    if (at == std::string::npos)
        return "<none>";
    at += name.size() + 2;
    return reply.substr(at, reply.find('"', at) - at);
}

std::string decoded(const std::string& value)
{
    char bytes[256];
    if (!isBase64Binary(value.c_str()))
        return "<not base64>";
    return std::string(bytes, size_t(decodeBase64Binary(value.c_str(), bytes, sizeof bytes)));
}

class ControlAuth : public ControlFixture {
protected:
    void SetUp() override { start(ChapParameters); }

    // Starts CHAP: the challenge the service sent.
    std::string startChap(ControlClient& client)
    {
        std::string reply = client.command("auth start");
        EXPECT_EQ(reply.substr(0, 16), "200 Completed.\r\n") << reply;
        EXPECT_EQ(valueIn(reply, "crypt"), "yes") << reply;
        std::string challenge = decoded(valueIn(reply, "CHAP_C"));
        EXPECT_EQ(challenge.size(), 16u) << reply;
        return challenge;
    }
    static std::string answer(const std::string& challenge) { return md5("serversecret" + challenge); }
    static void startCrypto(ControlClient& client, const std::string& challenge)
    {
        std::string key = md5(challenge + "serversecret");
        client.startCrypto(reinterpret_cast<const uint8_t*>(key.data()));
    }
};

}

TEST_F(ControlFixture, SimpleLogon)
{
    const std::string invalid =
        "104 Command rejected by the server.\r\n\r\nUsername or password you entered is invalid.\r\n\r\n";
    auto client = connect();
    ThreadLog log;
    EXPECT_EQ(client->command("logon admin wrongpassword"), invalid);
    EXPECT_TRUE(log.contains("Invalid credentials: 'admin', '********' !"));
    for (const char* wrong : {"logon admin Secret", "logon Admin secret", "logon admin", "logon", "logon admin \"secret"})
        EXPECT_EQ(client->command(wrong), invalid) << wrong;
    EXPECT_EQ(client->command("add \"E:\""), ControlNeedsLogin);
    EXPECT_FALSE(log.contains("wrongpassword"));
    EXPECT_EQ(client->command("logon admin secret"), ControlDone);
    EXPECT_EQ(client->command("logon admin secret"),
              "104 Command rejected by the server.\r\n\r\nYou are authenticated already.\r\n\r\n");

    // Without a stored password no logon succeeds, not even with an empty one.
    Password = "";
    restartListener();
    EXPECT_EQ(connect()->command("logon admin \"\""), invalid);
}

TEST_F(ControlAuth, ChapOneWayWithRetryAndItsRefusals)
{
    auto client = connect();
    const std::string method = "104 Command rejected by the server.\r\n\r\nInvalid auth method.\r\n\r\n";
    EXPECT_EQ(client->command("logon admin secret"), method);
    EXPECT_EQ(client->command("auth check -CHAP_N:server -CHAP_R:0x00"), WrongState);
    EXPECT_EQ(client->command("auth dance"), "104 Command rejected by the server.\r\n\r\nInvalid auth command\r\n\r\n");
    EXPECT_EQ(client->command("auth check -CHAP_N"),
              "104 Command rejected by the server.\r\n\r\nCommand parse error!\r\n\r\n");

    std::string challenge = startChap(*client);
    EXPECT_EQ(client->command("auth start"), WrongState);
    std::string right = answer(challenge);
    std::string wrongAnswers[] = {
        "-CHAP_N:server -CHAP_R:" + base64(md5("wrongsecret" + challenge)),
        "-CHAP_N:other -CHAP_R:" + base64(right),
        "-CHAP_N:server",
        "-CHAP_N:server -CHAP_R:" + base64(right.substr(0, 15)),
        "-CHAP_N:server -CHAP_R:" + base64(right + "x"),
        "-CHAP_N:server -CHAP_R:" + hexText(right + "x"),
        "-CHAP_N:server -CHAP_R:abcd",
    };
    for (const std::string& wrong : wrongAnswers)
        EXPECT_EQ(client->command("auth check " + wrong), InvalidParameter) << wrong;
    EXPECT_EQ(client->command("add \"E:\""), ControlNeedsLogin);

    ThreadLog log;
    // The same challenge still stands; the hexadecimal form is as good as base64.
    EXPECT_EQ(client->command("auth check -CHAP_N:server -now:yes -CHAP_R:" + hexText(right)), ControlDone);
    EXPECT_TRUE(log.contains("Invalid auth parameter: 'now'!"));
    EXPECT_EQ(client->command("list").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(client->command("auth start"),
              "104 Command rejected by the server.\r\n\r\nYou are authenticated already.\r\n\r\n");
}

TEST_F(ControlAuth, ModeIsReadWithoutCaseAndAnEmptySecretRefusesChap)
{
    CtlAuthMode = "CHAP";
    CtlAuthServerSecret = "";
    restartListener();
    auto client = connect();
    EXPECT_EQ(client->command("logon admin secret"),
              "104 Command rejected by the server.\r\n\r\nInvalid auth method.\r\n\r\n");
    std::string challenge = startChap(*client);
    EXPECT_EQ(client->command("auth check -CHAP_N:server -CHAP_R:" + base64(md5(challenge))), InvalidParameter);
}

TEST_F(ControlAuth, MutualChapThenTheEncryptedMode)
{
    auto client = connect();
    std::string challenge = startChap(*client);
    std::string mine = "0123456789abcdefghij";
    std::string tooLong(129, 'c');
    EXPECT_EQ(client->command("auth check -CHAP_N:server -CHAP_R:" + base64(answer(challenge)) +
                              " -CHAP_C:" + base64(tooLong)),
              InvalidParameter);
    std::string mutual = client->command("auth check -CHAP_N:server -CHAP_R:" + base64(answer(challenge)) +
                                         " -CHAP_C:" + base64(mine));
    EXPECT_EQ(mutual, "200 Completed.\r\nCHAP_N=\"client\"\r\nCHAP_R=\"" + base64(md5("clientsecret" + mine)) +
                          "\"\r\n\r\n\r\n");
    EXPECT_EQ(client->command("add \"E:\""), ControlNeedsLogin);
    // The reply that enables the mode is plain; the next one is encrypted.
    EXPECT_EQ(client->command("auth ok -crypt:yes"), ControlDone);
    startCrypto(*client, challenge);
    EXPECT_EQ(client->command("help"), ControlHelp);
    std::string added = client->command("add \"E:\"");
    EXPECT_EQ(added.substr(0, 16), "200 Completed.\r\n") << added;
    EXPECT_EQ(client->command("list").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(client->badFrames(), 0);
}

// Lines sent together with the one that switches the mode on were written before the key was
// known: none of them runs, plain or with the rights just gained.
TEST_F(ControlAuth, BytesBehindTheSwitchAreDropped)
{
    auto client = connect();
    std::string challenge = startChap(*client);
    client->sendRaw("auth check -CHAP_N:server -crypt:yes -CHAP_R:" + base64(answer(challenge)) +
                    "\r\nadd \"E:\"\r\nset Password = taken\r\n");
    EXPECT_EQ(client->readReply(), ControlDone);
    startCrypto(*client, challenge);
    EXPECT_EQ(client->command("help"), ControlHelp);
    EXPECT_EQ(client->command("list").find("E:"), std::string::npos);
    EXPECT_EQ(savedFile().find("E:"), std::string::npos);
    EXPECT_EQ(client->badFrames(), 0);
}

TEST_F(ControlAuth, EncryptedGetlogAndACorruptedFrame)
{
    String savedDirectory = LogDirectory;
    String savedName = LogFilename;
    LogDirectory = (folder + "/").c_str();
    LogFilename = "service.log";
    restartListener();
    auto client = connect();
    std::string challenge = startChap(*client);
    EXPECT_EQ(client->command("auth check -CHAP_N:server -crypt:yes -CHAP_R:" + base64(answer(challenge))), ControlDone);
    startCrypto(*client, challenge);

    std::string line(100, 'l');
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += line + (i % 7 ? "\n" : "\n\n");
    text += std::string("with a ") + '\0' + " in it\n";
    writeText(folder + "/service.log", text);
    client->send("getlog\r\n");
    std::string head;
    for (int i = 0; i < 4; ++i)
        head += client->readLine();
    ASSERT_EQ(head, "200 Completed.\r\nLogFilename=\"service.log\"\r\nLogSize=\"" + std::to_string(text.size()) +
                        "\"\r\n\r\n");
    size_t lines = 0;
    std::string body;
    for (std::string got = client->readLine(); got != "\r\n" && !got.empty() && lines < 10000; got = client->readLine()) {
        body += got;
        ++lines;
    }
    EXPECT_EQ(lines, 2000u + 286u + 1u);
    EXPECT_NE(body.find("\r\n \r\n"), std::string::npos);
    EXPECT_NE(body.find("with a . in it\r\n"), std::string::npos);
    EXPECT_EQ(client->badFrames(), 0);

    auto other = connect(false);
    ThreadLog log;
    std::string frame = client->seal("help\r\n");
    frame[20] = char(frame[20] ^ 0x04);
    // The flip may also hide the terminator: bytes that follow reach the frame's bound.
    client->sendRaw(frame + std::string(40000, 'z'));
    EXPECT_TRUE(client->atEnd());
    EXPECT_EQ(other->command("help"), ControlHelp);
    listener.reset();
    EXPECT_TRUE(log.contains("*ERROR* Received corrupted data!"));
    LogDirectory = savedDirectory;
    LogFilename = savedName;
}

// Prints a whole session as the test client decodes it, for reading.
TEST_F(ControlAuth, TranscriptOfAnEncryptedSession)
{
    auto client = connect();
    std::string transcript;
    auto say = [&](const std::string& line, bool plain) {
        std::string reply = client->command(line);
        transcript += std::string(plain ? "plain" : "encrypted") + " > " + line + "\n" + reply;
        return reply;
    };
    transcript += "< " + controlBanner();
    say("get CtlAuthMode", true);
    std::string started = say("auth start", true);
    std::string challenge = decoded(valueIn(started, "CHAP_C"));
    say("auth check -CHAP_N:server -CHAP_R:" + base64(answer(challenge)) + " -CHAP_C:" + base64("mychallenge"), true);
    say("auth ok -crypt:yes", true);
    startCrypto(*client, challenge);
    say("add \"E:\"", false);
    std::string listed = say("list", false);
    say("set CtlAuthClientSecret = anothersecret", false);
    say("get CtlAuthClientSecret", false);
    say("remove " + valueIn(listed, "DeviceId"), false);
    say("quit", false);
    EXPECT_TRUE(client->atEnd());
    EXPECT_EQ(client->badFrames(), 0);
    EXPECT_EQ(transcript.find("anothersecret\""), std::string::npos);
    std::printf("%s", transcript.c_str());
}
