#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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


// Holders that reopen at once each connection the service closes, from the addresses given.
class Holders {
public:
    Holders(int port, std::vector<std::string> sources, size_t perSource) : m_port(port), m_sources(std::move(sources))
    {
        for (const std::string& source : m_sources)
            for (size_t i = 0; i < perSource; ++i)
                m_held.push_back({source, std::make_unique<ControlClient>(port, source.c_str())});
    }
    // One pass: each connection closed is reopened, each one open sends `line` if given.
    void pass(const std::string& line = "")
    {
        for (auto& [source, client] : m_held) {
            if (drainedToItsEnd(*client)) {
                client = std::make_unique<ControlClient>(m_port, source.c_str());
                ++m_reopened;
            } else if (!line.empty()) {
                client->sendRaw(line);
            }
        }
    }
    int reopened() const { return m_reopened; }
    void close() { m_held.clear(); }

private:
    // Reads what came; true when the service has closed the connection.
    static bool drainedToItsEnd(ControlClient& client)
    {
        char bytes[4096];
        for (;;) {
            ssize_t got = ::recv(client.socket(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (got <= 0)
                return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    int m_port;
    std::vector<std::string> m_sources;
    std::vector<std::pair<std::string, std::unique_ptr<ControlClient>>> m_held;
    int m_reopened = 0;
};

// Holds connection threads at their first line, as a loaded machine may hold them, until
// released; the log's trace line is where they stop.
class LateConnectionThreads {
public:
    explicit LateConnectionThreads(bool hold) : m_hold(hold)
    {
        if (!hold)
            return;
        state().entered = state().released = false;
        LogLevel = 3;
        LogMask = LogMask | (1u << LogFunc) | LogMaskNoStderr;
        setDebugOutputSink(&LateConnectionThreads::sink);
    }
    ~LateConnectionThreads()
    {
        release();
        if (m_hold)
            setDebugOutputSink(nullptr);
    }
    LateConnectionThreads(const LateConnectionThreads&) = delete;
    LateConnectionThreads& operator=(const LateConnectionThreads&) = delete;

    bool entered()
    {
        std::lock_guard<std::mutex> guard(state().lock);
        return state().entered;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(state().lock);
            state().released = true;
        }
        state().wake.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        bool entered = false;
        bool released = true;
    };
    static State& state()
    {
        static State shared;
        return shared;
    }
    static void sink(const char* text, int length)
    {
        if (std::string(text, size_t(length)).find(">>> ControlConnection::processConnection") == std::string::npos)
            return;
        std::unique_lock<std::mutex> guard(state().lock);
        state().entered = true;
        state().wake.wait(guard, [] { return state().released; });
    }

    bool m_hold;
};

std::vector<std::string> loopbackRange(int first, int count)
{
    std::vector<std::string> sources;
    for (int i = 0; i < count; ++i)
        sources.push_back("127.0.0." + std::to_string(first + i));
    return sources;
}

}

// A newcomer beyond the cap takes the place of a connection that sent lines that are no logon
// first, then of the address under penalty, then the longest silent of the address holding
// the most.
TEST_F(ControlFixture, ConnectionsNotLoggedOnAreCappedAndRoomIsMadeFromTheMarkedFirst)
{
    std::vector<std::unique_ptr<ControlClient>> waiting;
    for (int i = 0; i < ControlLimits().logonCap; ++i)
        waiting.push_back(connect(false, ("127.0.0." + std::to_string(2 + i / ControlLimits().logonShare)).c_str()));
    EXPECT_EQ(waiting.front()->command("help"), ControlHelp);
    auto newcomer = rawClient(port);
    EXPECT_EQ(newcomer->read(controlBanner().size()), controlBanner());
    EXPECT_TRUE(waiting.front()->atEnd());
    // Its address is now under penalty: its longest silent goes next.
    auto second = rawClient(port);
    EXPECT_EQ(second->read(controlBanner().size()), controlBanner());
    EXPECT_TRUE(waiting[1]->atEnd());
    EXPECT_FALSE(closedNow(*waiting[ControlLimits().logonShare]));
    EXPECT_EQ(newcomer->command("logon admin secret"), ControlDone);

    // A connection that logs on gives its place up, and so does one that ends.
    EXPECT_TRUE(waitUntil([this] { return listener->logons().held() == ControlLimits().logonCap - 1; }));
    waiting.back()->command("quit");
    waiting.pop_back();
    EXPECT_TRUE(waitUntil([this] { return listener->logons().held() == ControlLimits().logonCap - 2; }));
}

// Neither one address that holds every place it may and reopens what is closed, nor one whose
// connections queued many wrong logons and left, keeps the administrator off from another.
TEST_F(ControlFixture, OnePeerCannotKeepTheAdministratorOff)
{
    Holders holders(port, {"127.0.0.2"}, size_t(ControlLimits().logonCap));
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(connect(false, "127.0.0.1")->command("logon admin secret"), ControlDone) << round;
        holders.pass();
    }
    EXPECT_LE(listener->logons().held(), 2 * ControlLimits().logonShare) << "one address holds no more than its share";

    std::string guesses;
    for (int i = 0; i < 30; ++i)
        guesses += "logon admin guess" + std::to_string(i) + "\r\n";
    for (int i = 0; i < ControlLimits().logonCap; ++i)
        ControlClient(port, "127.0.0.3").sendRaw(guesses);
    holders.close();
    // Gone peers give up their places and their queued tries at once.
    EXPECT_TRUE(waitUntil([this] { return listener->logons().held() == 0; }));
    EXPECT_EQ(connect(false, "127.0.0.1")->command("logon admin secret"), ControlDone);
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

// Each of the cap's holders comes from an address of its own and reopens at once what is
// closed: the administrator who reads the banner before typing is not the one room is made
// from, and the place taken for it is logged. No grace spares the holders' first places here.
TEST_F(ControlFixture, HoldersOneAnAddressThatReopenAtOnceDoNotKeepAReadingAdministratorOff)
{
    ControlLimits limits;
    limits.logonGraceMs = 0;
    restartListener(limits);
    ThreadLog log;
    Holders holders(port, loopbackRange(10, ControlLimits().logonCap), 1);
    auto admin = connect(false, "127.0.0.3");
    // Long enough for the holders to have made room again and again had they been let.
    EXPECT_TRUE(waitUntil([&] {
        holders.pass();
        return holders.reopened() >= 4 * ControlLimits().logonCap || closedNow(*admin);
    }));
    EXPECT_EQ(admin->command("logon admin secret"), ControlDone);
    EXPECT_TRUE(log.contains("closed to make room for 127.0.0.3"));
    EXPECT_TRUE(log.contains("ended without logging on"));
}

// A peer on the administrator's own address keeps its delay on, reopens what is closed and
// sends a line every pass on each connection: the administrator's logon that waits its turn
// keeps its place and logs on.
TEST_F(ControlFixture, AWaitingLogonKeepsItsPlaceBesideALineSenderOnItsAddress)
{
    auto guesser = connect(false, "127.0.0.3");
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(guesser->command("logon admin guess" + std::to_string(i)), Invalid) << i;
    guesser.reset();
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::thread peer([&] {
        Holders holders(port, {"127.0.0.3"}, size_t(3 * ControlLimits().logonCap));
        while (!done) {
            holders.pass("help\r\n");
            reopened = holders.reopened();
        }
    });
    EXPECT_TRUE(waitUntil([&] { return reopened >= 20; }));
    auto admin = connectWhenAdmitted("127.0.0.3");
    EXPECT_EQ(admin->command("logon admin secret"), ControlDone);
    done = true;
    peer.join();
}

// A person reading the banner keeps the one place while a newcomer from an address never seen
// meets the full cap, for the grace counted from when the banner went out however late the
// connection's thread sent it. Only a newcomer that came within the grace of the banner is
// judged; a run the machine slowed past it is made again.
TEST_F(ControlFixture, AReaderOfTheBannerKeepsItsPlaceForTheGraceFromTheBanner)
{
    // Long enough for a person to read the banner, whatever the limits' own figure.
    const auto grace = std::chrono::seconds(2);
    const struct {
        const char* name;
        bool late; // the connection's thread sends the banner after the grace from the accept
    } cases[] = {{"on time", false}, {"its thread late", true}};
    for (const auto& c : cases) {
        bool judged = false;
        for (int run = 0; run < 10 && !judged; ++run) {
            ControlLimits limits;
            limits.logonCap = 1;
            limits.logonShare = 1;
            restartListener(limits);
            LateConnectionThreads threads(c.late);
            auto bannerNotBefore = std::chrono::steady_clock::now();
            ControlClient reader(port, "127.0.0.3");
            if (c.late) {
                ASSERT_TRUE(waitUntil([&] { return threads.entered(); })) << c.name;
                // Past the service's own grace from the accept.
                std::this_thread::sleep_for(std::chrono::milliseconds(limits.logonGraceMs + 10));
                bannerNotBefore = std::chrono::steady_clock::now();
                threads.release();
            }
            ASSERT_EQ(reader.read(controlBanner().size()), controlBanner()) << c.name;
            ControlClient newcomer(port, "127.0.0.4");
            bool refused = newcomer.read(1).empty();
            judged = std::chrono::steady_clock::now() - bannerNotBefore < grace;
            if (!judged)
                continue;
            EXPECT_TRUE(refused) << c.name << ": the reader's place was taken";
            EXPECT_EQ(reader.command("logon admin secret"), ControlDone) << c.name;
        }
        EXPECT_TRUE(judged) << c.name << ": no run brought the newcomer within the grace";
    }
}
