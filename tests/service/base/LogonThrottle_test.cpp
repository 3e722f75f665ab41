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
    throttle.succeeded(First);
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
    throttle.succeeded(First);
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
    for (uint32_t a = 1; a <= remembered; ++a)
        throttle.failed(a, now);
    for (uint32_t a = remembered + 1; a <= remembered + 6; ++a) {
        EXPECT_EQ(throttle.delayFor(a, now), 0u) << a;
        throttle.failed(a, now);
    }
    EXPECT_EQ(throttle.delayFor(remembered + 100, now), 1000u) << "a new address shares the delay";
    EXPECT_EQ(throttle.delayFor(1, now), 0u) << "a remembered address has its own";
    fail(throttle, 1, 5, now);
    EXPECT_EQ(throttle.delayFor(1, now), 1000u);
    EXPECT_EQ(throttle.delayFor(remembered + 100, now + LogonThrottle::ForgetMs + 1), 0u)
        << "the shared failures are forgotten as an address's are";
}
