#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "WaitUntil.h"

namespace {

const std::string Invalid =
    "104 Command rejected by the server.\r\n\r\nUsername or password you entered is invalid.\r\n\r\n";

// The service has closed a connection whose banner was read.
bool closedNow(ControlClient& client)
{
    char byte;
    return ::recv(client.socket(), &byte, 1, MSG_DONTWAIT) == 0;
}

// A client whose banner has not been read yet.
std::unique_ptr<ControlClient> rawClient(int port)
{
    auto client = std::make_unique<ControlClient>(port);
    EXPECT_TRUE(client->connected());
    return client;
}

}

// A newcomer beyond the cap takes the place of the one that has waited longest without a
// whole line, from the address holding the most.
TEST_F(ControlFixture, ConnectionsNotLoggedOnAreCappedAndTheLongestSilentMakesRoom)
{
    std::vector<std::unique_ptr<ControlClient>> waiting;
    for (int i = 0; i < ControlLimits().logonCap; ++i)
        waiting.push_back(connect());
    // The first one sends whole lines: the second has waited longest without one.
    EXPECT_EQ(waiting.front()->command("help"), ControlHelp);
    auto newcomer = rawClient(port);
    EXPECT_EQ(newcomer->read(controlBanner().size()), controlBanner());
    EXPECT_TRUE(waiting[1]->atEnd());
    EXPECT_EQ(waiting.front()->command("help"), ControlHelp);
    EXPECT_EQ(newcomer->command("logon admin secret"), ControlDone);

    // A connection that logs on gives its place up, and so does one that ends.
    EXPECT_TRUE(waitUntil([this] { return listener->logons().held() == ControlLimits().logonCap - 1; }));
    waiting.back()->command("quit");
    waiting.pop_back();
    EXPECT_TRUE(waitUntil([this] { return listener->logons().held() == ControlLimits().logonCap - 2; }));
}

// Neither one address that holds every place and reopens what is closed, nor one whose
// connections queued many wrong logons and left, keeps the administrator off from another.
TEST_F(ControlFixture, OnePeerCannotKeepTheAdministratorOff)
{
    ThreadLog log;
    std::vector<std::unique_ptr<ControlClient>> held;
    for (int i = 0; i < ControlLimits().logonCap; ++i)
        held.push_back(connect(false, "127.0.0.2"));
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(connect(false, "127.0.0.1")->command("logon admin secret"), ControlDone) << round;
        auto closed = [&held] {
            return std::any_of(held.begin(), held.end(), [](auto& holder) { return closedNow(*holder); });
        };
        ASSERT_TRUE(waitUntil(closed)) << "room was made from the peer";
        for (auto& holder : held)
            if (closedNow(*holder))
                holder = connect(false, "127.0.0.2");
    }
    held.clear();

    std::string guesses;
    for (int i = 0; i < 30; ++i)
        guesses += "logon admin guess" + std::to_string(i) + "\r\n";
    for (int i = 0; i < ControlLimits().logonCap; ++i)
        ControlClient(port, "127.0.0.3").sendRaw(guesses);
    // Gone peers give up their places and their queued tries at once.
    EXPECT_TRUE(waitUntil([this] { return listener->logons().held() == 0; }));
    EXPECT_EQ(connect(false, "127.0.0.1")->command("logon admin secret"), ControlDone);
    EXPECT_FALSE(log.contains("refused"));
}

TEST_F(ControlFixture, SilentConnectionsEndAfterTheirTimeOuts)
{
    ControlLimits limits;
    limits.logonTimeoutMs = 1000;
    limits.idleTimeoutMs = 2000;
    listener.reset();
    listener = std::make_unique<TelnetListener>(*server, String("127.0.0.1"), port, limits);
    ThreadLog log;
    auto silent = connect();
    auto typing = connect();
    auto loggedOn = connect(true);
    // Bytes do not extend the time for a logon.
    for (int i = 0; i < 12; ++i) {
        typing->sendRaw("x");
        usleep(100000);
    }
    EXPECT_TRUE(silent->atEnd());
    EXPECT_TRUE(typing->atEnd());
    EXPECT_TRUE(log.contains("not logged on within 1 s: closed."));
    EXPECT_TRUE(loggedOn->atEnd());
    EXPECT_TRUE(log.contains("idle for 2 s: closed."));
}

// Each failure beyond the free ones makes the next try from that address wait, then the right
// password still logs on: the administrator is slowed, never shut out.
TEST_F(ControlFixture, FailedLogonsSlowTheNextTryAndAreLoggedOnceASecond)
{
    ThreadLog log;
    auto client = connect();
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(client->command("logon admin guess" + std::to_string(i)), Invalid) << i;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("logon admin secret"), ControlDone);
    auto waited = std::chrono::steady_clock::now() - before;
    // The seventh failure asks two seconds of the next try, counted from the failure: its answer
    // may reach a loaded machine's client late.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_TRUE(log.contains("lines like the next one were not logged."));
    // Another address starts afresh: a fresh throttle has nothing on 127.0.0.1 either.
    restartListener();
    before = std::chrono::steady_clock::now();
    EXPECT_EQ(connect()->command("logon admin secret"), ControlDone);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
}

TEST_F(ControlFixture, AnEmptyPasswordAdmitsNobodyHoweverItWasSet)
{
    auto admin = connect(true);
    EXPECT_EQ(admin->command("set Password =").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(connect()->command("logon admin \"\""), Invalid);
    EXPECT_EQ(connect()->command("logon admin"), Invalid);

    for (const char* stored : {"", "##1B2M2Y8AsgTpgAmY7PhCfg=="}) {
        Password = stored;
        restartListener();
        EXPECT_EQ(connect()->command("logon admin \"\""), Invalid) << stored;
    }
}
