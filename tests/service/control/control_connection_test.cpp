#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ControlFixture.h"

namespace {

const std::string TooLong = "100 Command too long.\r\n\r\nCommand is too long.\r\n\r\n";

}

TEST_F(ControlFixture, LineDisciplineAndReplyBytes)
{
    struct Case {
        const char* what;
        std::string input;
        std::string reply;
    };
    const Case cases[] = {
        {"CR LF ends a line", "help\r\n", ControlHelp},
        {"LF alone ends a line", "help\n", ControlHelp},
        {"CR alone does not", "help\rhelp\r\n", ControlUnknown},
        {"backspace edits", "helpp\b\bp\n", ControlHelp},
        {"backspace on an empty line", "\b\bhelp\n", ControlHelp},
        {"keywords have case", "HELP\r\n", ControlUnknown},
        {"empty line", "\r\n", ""},
        {"only a comment", "   # a remark\r\n", ""},
        {"other control bytes dropped", "\thel\x01p\x7f\r\n", ControlHelp},
        {"high bytes kept", "h\xc3\xa9lp\r\n", ControlUnknown},
        {"an option first", "-help\r\n", ControlUnknown},
        {"a quote left open", "\"help\r\n", ControlUnknown},
        {"an unknown word", "frobnicate -now:yes\r\n", ControlUnknown},
        {"add before logon", "add \"E:\"\r\n", ControlNeedsLogin},
        {"get before logon", "get Port\r\n", ControlNeedsLogin},
        {"getlog before logon", "getlog\r\n", ControlNeedsLogin},
        {"get of the auth mode before logon", "get CtlAuthMode\r\n",
         "200 Completed.\r\nName=\"CtlAuthMode\"\r\nValue=\"simple\"\r\n\r\n\r\n"},
        {"a line of 32767 bytes runs", "help" + std::string(32763, ' ') + "\n", ControlHelp},
        {"a line of 32768 bytes is too long", "help" + std::string(32764, ' ') + "\n", TooLong},
        {"a longer line is refused once", std::string(70000, 'x') + "\r\n", TooLong},
        {"wrong password", "logon admin wrong\r\n",
         "104 Command rejected by the server.\r\n\r\nUsername or password you entered is invalid.\r\n\r\n"},
        {"logon", "login admin secret\r\n", ControlDone},
        {"auth in simple mode", "auth start\r\n",
         "104 Command rejected by the server.\r\n\r\nInvalid auth method.\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect();
        // The help after each case shows that nothing else came before it.
        client->sendRaw(c.input + "help\r\n");
        std::string expected = c.reply + ControlHelp;
        EXPECT_EQ(client->read(expected.size()), expected);
    }
}

TEST_F(ControlFixture, QuitAnswersAndCloses)
{
    for (const char* word : {"quit", "logout", "logoff", "exit", "bye"}) {
        auto client = connect(true);
        EXPECT_EQ(client->command(word), ControlDone) << word;
        EXPECT_TRUE(client->atEnd()) << word;
    }
}

TEST_F(ControlFixture, EchoSendsEveryByteBack)
{
    Echo = true;
    restartListener();
    auto client = connect();
    client->sendRaw("hi\b\r\n");
    std::string expected = std::string("hi\b\r\r\n") + ControlUnknown;
    EXPECT_EQ(client->read(expected.size()), expected);
}

TEST_F(ControlFixture, LongRepliesAreCutButClosed)
{
    auto client = connect(true);
    std::string name(2000, 'n');
    for (int i = 0; i < 40; ++i) {
        std::string reply = client->command("allow -device:E: -chapLocalName:" + name + std::to_string(i) +
                                            " -chapLocalSecret:localsecret12");
        ASSERT_EQ(reply.substr(0, 16), "200 Completed.\r\n") << i;
    }
    // Forty records of 2000-byte names do not fit one reply: lines are cut, the reply still closes.
    std::string reply = client->command("list -what:permissions");
    size_t lineEnds = 0;
    for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at + 2))
        ++lineEnds;
    EXPECT_LE(reply.size() - lineEnds, 65536u);
    EXPECT_GT(reply.size() - lineEnds, 60000u);
    EXPECT_EQ(reply.find(name + "39"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
    EXPECT_EQ(client->command("help"), ControlHelp);
}

TEST_F(ControlFixture, ClosedConnectionsAreReapedAndStopWakesEveryone)
{
    for (int i = 0; i < 3; ++i)
        connect(true)->command("quit");
    // Ended connections leave the list as new ones arrive; each try's own client ends too.
    int count = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto client = connect();
        count = listener->connectionCount();
        if (count == 1)
            break;
    }
    EXPECT_EQ(count, 1);

    auto idle = connect(true);
    auto halfLine = connect();
    halfLine->sendRaw("hel");
    listener.reset();
    EXPECT_TRUE(idle->atEnd());
    EXPECT_TRUE(halfLine->atEnd());
}

TEST_F(ControlFixture, PortInUseLeavesTheServiceWithoutControl)
{
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    int busyPort = ntohs(address.sin_port);
    ThreadLog log;
    {
        TelnetListener second(*server, String("127.0.0.1"), busyPort);
        second.stop();
    }
    ::close(taken);
    EXPECT_TRUE(log.contains("bind() to 127.0.0.1:" + std::to_string(busyPort) + " failed")) << busyPort;
    // The first listener is untouched.
    EXPECT_EQ(connect()->command("help"), ControlHelp);
}

// A priority no thread can have shows as the one its thread got.
TEST_F(ControlFixture, ThePriorityLineShowsWhatTheThreadGot)
{
    LogLevel = 2;
    LogMask = (LogMask | (1u << LogConf) | LogMaskNoStderr) & ~LogMaskNoDebugger;
    ThreadPriority[3] = 15;
    restartListener();
    ThreadLog log;
    EXPECT_EQ(connect()->command("help"), ControlHelp);
    EXPECT_FALSE(log.contains("Control thread priority: 15"));
    EXPECT_TRUE(log.contains(geteuid() == 0 ? "Control thread priority: 4" : "Control thread priority: 0"));
}
