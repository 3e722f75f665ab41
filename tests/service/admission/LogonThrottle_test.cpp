#include <gtest/gtest.h>

#include "LogonThrottle.h"

namespace {

constexpr uint32_t First = 0x0100007F;
constexpr uint32_t Second = 0x0200007F;

void fail(LogonThrottle& throttle, uint32_t address, int times, int64_t nowMs)
{
    for (int i = 0; i < times; ++i)
        throttle.failed(address, nowMs);
}

// Addresses 1 to MaxAddresses, each with one failure.
void fillTable(LogonThrottle& throttle, int64_t nowMs)
{
    for (uint32_t a = 1; a <= LogonThrottle::MaxAddresses; ++a)
        throttle.failed(a, nowMs);
}

}

TEST(LogonThrottle, DelayGrowsAfterTheFreeFailuresUpToItsBound)
{
    const struct {
        int failures;
        uint32_t delayMs;
    } cases[] = {{0, 0}, {5, 0}, {6, 1000}, {7, 2000}, {9, 8000}, {10, 16000}, {11, 30000}, {40, 30000}};
    for (const auto& c : cases)
        EXPECT_EQ(LogonThrottle::delayAfter(c.failures), c.delayMs) << c.failures;
}

// Tries at once from one address each wait the address's delay, none behind another.
TEST(LogonThrottle, ATryWaitsItsAddressDelayAndNoMore)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    fail(throttle, First, 5, now);
    EXPECT_EQ(throttle.delayFor(First, now), 0u);
    throttle.failed(First, now);
    EXPECT_EQ(throttle.delayFor(First, now), 1000u);
    throttle.failed(First, now + 1000);
    now += 1000;
    EXPECT_EQ(throttle.delayFor(First, now), 2000u);
    EXPECT_EQ(throttle.delayFor(First, now), 2000u);
    EXPECT_EQ(throttle.delayFor(Second, now), 0u);
    throttle.succeeded(First, now);
    EXPECT_EQ(throttle.delayFor(First, now), 0u);
}

// A caller that answers at once checks one try per delay: the others inside it are refused.
TEST(LogonThrottle, AClaimedTurnHoldsTheNextTryBack)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    fail(throttle, First, 6, now);
    EXPECT_FALSE(throttle.claimTurn(First, now + 999));
    EXPECT_TRUE(throttle.claimTurn(First, now + 1000));
    EXPECT_FALSE(throttle.claimTurn(First, now + 1000)) << "the claimed try counts as failed until it is known";
    EXPECT_TRUE(throttle.claimTurn(First, now + 3000));
    EXPECT_TRUE(throttle.claimTurn(Second, now));
    throttle.succeeded(First, now);
    EXPECT_TRUE(throttle.claimTurn(First, now + 3000));
}

TEST(LogonThrottle, AnAddressQuietForLongIsForgotten)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    fail(throttle, First, 20, now);
    EXPECT_EQ(throttle.delayFor(First, now + 1000), 29000u);
    EXPECT_EQ(throttle.delayFor(First, now + LogonThrottle::ForgetMs + 1), 0u);
    throttle.failed(First, now + LogonThrottle::ForgetMs + 1);
    EXPECT_EQ(throttle.delayFor(First, now + LogonThrottle::ForgetMs + 1), 0u);
}

// Beyond the addresses remembered, failures count as one address's, so that many addresses
// guess no faster than one may; the remembered ones keep their own.
TEST(LogonThrottle, AddressesBeyondThoseRememberedFailAsOne)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    const uint32_t remembered = LogonThrottle::MaxAddresses;
    fillTable(throttle, now);
    throttle.failed(remembered + 1, now);
    EXPECT_EQ(throttle.delayFor(remembered + 100, now), LogonThrottle::MaxDelayMs)
        << "a new address shares the delay, with no free failures";
    EXPECT_FALSE(throttle.claimTurn(remembered + 100, now));
    EXPECT_EQ(throttle.delayFor(1, now), 0u) << "a remembered address has its own";
    fail(throttle, 1, 5, now);
    EXPECT_EQ(throttle.delayFor(1, now), 1000u);
}

// Newcomers beyond the table after a flood from addresses not remembered: a success gives its
// turn back, and the shared delay is gone within a minute of the last failure, however long
// the flood was.
TEST(LogonThrottle, TheSharedDelayFollowsFailuresOnly)
{
    const uint32_t newcomer = LogonThrottle::MaxAddresses + 1000;
    const struct {
        const char* name;
        int64_t afterMs; // after the flood's last failure
        int logons;      // newcomers in a row, each with the right answer
    } cases[] = {
        {"inside the delay", 1000, 0},
        {"one delay later", LogonThrottle::MaxDelayMs, 3},
        {"a minute later", 60000, 3},
        {"five minutes later", 5 * 60000, 3},
    };
    for (const auto& c : cases) {
        LogonThrottle throttle;
        int64_t now = 1000000;
        fillTable(throttle, now);
        for (int i = 0; i < 600; ++i, now += 1000)
            throttle.failed(LogonThrottle::MaxAddresses + 1 + i % 50, now);
        now += c.afterMs;
        if (c.logons == 0) {
            EXPECT_FALSE(throttle.claimTurn(newcomer, now)) << c.name;
        }
        for (int i = 0; i < c.logons; ++i) {
            ASSERT_TRUE(throttle.claimTurn(newcomer + i, now)) << c.name << ", newcomer " << i;
            throttle.succeeded(newcomer + i, now);
        }
    }
}

// Of tries at once beyond the table, one is checked; a wrong one holds the others back for the
// whole delay, a right one not at all.
TEST(LogonThrottle, OneSharedTurnAtATime)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    const uint32_t a = LogonThrottle::MaxAddresses + 1;
    const uint32_t b = a + 1;
    fillTable(throttle, now);
    ASSERT_TRUE(throttle.claimTurn(a, now));
    EXPECT_FALSE(throttle.claimTurn(b, now)) << "the claimed turn counts as failed until it is known";
    throttle.succeeded(a, now);
    ASSERT_TRUE(throttle.claimTurn(b, now));
    throttle.failed(b, now);
    EXPECT_FALSE(throttle.claimTurn(a + 2, now + LogonThrottle::MaxDelayMs - 1));
    EXPECT_TRUE(throttle.claimTurn(a + 2, now + LogonThrottle::MaxDelayMs));
}

// An address that logged on lately is checked at once, however many others fail, and keeps
// only its own delay.
TEST(LogonThrottle, AnAddressThatLoggedOnIsCheckedAtOnce)
{
    const uint32_t known = 0x0A000001;
    enum Flood { TableFull, ChecksUsedUp };
    const struct {
        const char* name;
        Flood flood;
        int ownFailures; // of the known address after its logon
        bool checked;
    } cases[] = {
        {"table full, shared delay", TableFull, 0, true},
        {"checks of the others used up", ChecksUsedUp, 0, true},
        {"its own free failures", TableFull, LogonThrottle::FreeFailures, true},
        {"its own delay", TableFull, LogonThrottle::FreeFailures + 1, false},
    };
    for (const auto& c : cases) {
        LogonThrottle throttle(c.flood == TableFull ? LogonThrottle::MaxAddresses : LogonThrottle::WideAddresses);
        int64_t now = 1000000;
        throttle.succeeded(known, now);
        if (c.flood == TableFull) {
            fillTable(throttle, now);
            throttle.failed(LogonThrottle::MaxAddresses + 1, now);
        }
        // Answers a millisecond apart from 10,000 addresses in turn: the checks of first answers
        // and those of repeated ones both run out.
        for (int i = 0; c.flood == ChecksUsedUp && i < 40000; ++i) {
            ++now;
            uint32_t a = 1 + uint32_t(i % 10000);
            if (throttle.claimTurn(a, now))
                throttle.failed(a, now);
        }
        EXPECT_FALSE(throttle.claimTurn(0x0B000001, now)) << c.name << ": a newcomer waits";
        if (c.flood == ChecksUsedUp) {
            EXPECT_FALSE(throttle.claimTurn(1, now)) << c.name << ": so does an address that failed inside its free ones";
        }
        fail(throttle, known, c.ownFailures, now);
        EXPECT_EQ(throttle.claimTurn(known, now), c.checked) << c.name;
    }
}

TEST(LogonThrottle, TheOldestLogonMakesRoomForANewOne)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    for (uint32_t a = 1; a <= LogonThrottle::MaxLoggedOn + 1; ++a)
        throttle.succeeded(a, now + a);
    EXPECT_FALSE(throttle.loggedOnLately(1, now + 10000));
    EXPECT_TRUE(throttle.loggedOnLately(2, now + 10000));
    EXPECT_TRUE(throttle.loggedOnLately(LogonThrottle::MaxLoggedOn + 1, now + 10000));
    EXPECT_FALSE(throttle.loggedOnLately(2, now + 2 + LogonThrottle::LoggedOnLatelyMs + 1)) << "only lately";
}

// A caller that answers at once claims its turn; one that waits asks how long.
static bool checkedNow(LogonThrottle& throttle, uint32_t address, int64_t now, bool waits)
{
    if (!waits)
        return throttle.claimTurn(address, now);
    return throttle.delayFor(address, now) == 0 && throttle.takeCheck(address, now) == 0;
}

// A guesser that answers as fast as it is let, a round a second from every address it has:
// spread over more addresses than a table holds, it gets no more checked answers a second than
// the default table's addresses at their longest delay, whether its tries wait or not.
TEST(LogonThrottle, AGuesserOverManyAddressesStaysSlowed)
{
    const struct {
        uint32_t addresses;
        bool waits;
    } cases[] = {
        {2 * LogonThrottle::MaxAddresses, false},
        {LogonThrottle::WideAddresses + 1000, false},
        {2 * LogonThrottle::MaxAddresses, true},
        {LogonThrottle::WideAddresses + 1000, true},
    };
    const int seconds = 60;
    static_assert(LogonThrottle::ChecksPerSecond * LogonThrottle::MaxDelayMs / 1000 <= LogonThrottle::MaxAddresses);
    for (const auto& c : cases) {
        LogonThrottle throttle(LogonThrottle::WideAddresses);
        int64_t now = 1000000;
        int checked = 0;
        for (int second = 0; second < seconds; ++second, now += 1000) {
            for (uint32_t a = 1; a <= c.addresses; ++a) {
                if (!checkedNow(throttle, a, now, c.waits))
                    continue;
                ++checked;
                throttle.failed(a, now);
            }
        }
        EXPECT_LE(checked, LogonThrottle::CheckBurst + seconds * LogonThrottle::ChecksPerSecond)
            << c.addresses << (c.waits ? " waiting" : "");
    }
}

// A guesser that repeats its answers from a few thousand addresses, a round a second, leaves
// newcomers their turn once each of its addresses has failed; a waiting newcomer is told when
// the budget has a check again, within a second.
TEST(LogonThrottle, RepeatedAnswersLeaveANewcomerItsTurn)
{
    for (bool waits : {false, true}) {
        LogonThrottle throttle(LogonThrottle::WideAddresses);
        const uint32_t guesser = 2000;
        int64_t now = 1000000;
        int newcomersChecked = 0;
        int rounds = 0;
        for (int second = 0; second < 120; ++second, now += 1000) {
            for (uint32_t a = 1; a <= guesser; ++a) {
                if (checkedNow(throttle, a, now, waits))
                    throttle.failed(a, now);
            }
            if (second < 60)
                continue;
            ++rounds;
            uint32_t newcomer = 0x0B000000 + uint32_t(second);
            if (!checkedNow(throttle, newcomer, now, waits))
                continue;
            ++newcomersChecked;
            throttle.succeeded(newcomer, now);
        }
        EXPECT_EQ(newcomersChecked, rounds) << (waits ? "waiting" : "answered at once");
    }
    LogonThrottle throttle;
    for (int i = 0; i < LogonThrottle::CheckBurst; ++i)
        throttle.failed(uint32_t(i + 1), 0);
    uint32_t wait = 0;
    for (uint32_t a = 1; wait == 0 && a <= uint32_t(LogonThrottle::CheckBurst); ++a)
        wait = throttle.takeCheck(a, 0);
    EXPECT_GT(wait, 0u) << "the repeated checks' budget ran out";
    EXPECT_LE(wait, 1000u / (LogonThrottle::ChecksPerSecond / 2) + 1);
    EXPECT_EQ(throttle.takeCheck(1, wait), 0u) << "told the time of the next check";
}
