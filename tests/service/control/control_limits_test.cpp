#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ControlFixture.h"

namespace {

const std::string Invalid =
    "104 Command rejected by the server.\r\n\r\nUsername or password you entered is invalid.\r\n\r\n";

// A client whose banner has not been read yet.
std::unique_ptr<ControlClient> rawClient(int port)
{
    auto client = std::make_unique<ControlClient>(port);
    EXPECT_TRUE(client->connected());
    return client;
}

}

TEST_F(ControlFixture, ConnectionsNotLoggedOnAreCapped)
{
    ThreadLog log;
    std::vector<std::unique_ptr<ControlClient>> waiting;
    for (int i = 0; i < ControlLimits().logonCap; ++i)
        waiting.push_back(connect());
    auto refused = rawClient(port);
    EXPECT_EQ(refused->read(controlBanner().size()), "");
    EXPECT_TRUE(log.contains("refused: 16 connections are not logged on yet."));

    // A connection that logs on gives its place up.
    EXPECT_EQ(waiting.front()->command("logon admin secret"), ControlDone);
    auto admitted = rawClient(port);
    EXPECT_EQ(admitted->read(controlBanner().size()), controlBanner());
    // So does one that ends.
    waiting.back()->command("quit");
    waiting.pop_back();
    std::string banner;
    for (int attempt = 0; attempt < 100 && banner.empty(); ++attempt)
        banner = rawClient(port)->read(controlBanner().size());
    EXPECT_EQ(banner, controlBanner());
    EXPECT_EQ(waiting.front()->command("help"), ControlHelp);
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
