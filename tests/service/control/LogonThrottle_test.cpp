#include <gtest/gtest.h>

#include "LogonThrottle.h"

namespace {

constexpr uint32_t First = 0x0100007F;
constexpr uint32_t Second = 0x0200007F;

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

TEST(LogonThrottle, TriesFromOneAddressQueueAndOthersDoNot)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(throttle.bookTurn(First, now), 0u) << i;
        throttle.failed(First, now);
    }
    EXPECT_EQ(throttle.bookTurn(First, now), 1000u);
    throttle.failed(First, now + 1000);
    now += 1000;
    // Seven failures: the next try waits two seconds, one booked beside it two more.
    EXPECT_EQ(throttle.bookTurn(First, now), 2000u);
    EXPECT_EQ(throttle.bookTurn(First, now), 4000u);
    EXPECT_EQ(throttle.bookTurn(Second, now), 0u);
    throttle.succeeded(First);
    EXPECT_EQ(throttle.bookTurn(First, now), 0u);
}

TEST(LogonThrottle, AnAddressQuietForLongIsForgotten)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    for (int i = 0; i < 20; ++i)
        throttle.failed(First, now);
    EXPECT_EQ(throttle.bookTurn(First, now + 1000), 29000u);
    EXPECT_EQ(throttle.bookTurn(First, now + LogonThrottle::ForgetMs + 1), 0u);
    throttle.failed(First, now + LogonThrottle::ForgetMs + 1);
    EXPECT_EQ(throttle.bookTurn(First, now + LogonThrottle::ForgetMs + 1), 0u);
}

TEST(LogonThrottle, ManyAddressesStayBounded)
{
    LogonThrottle throttle;
    int64_t now = 1000000;
    const uint32_t count = LogonThrottle::MaxAddresses + 10;
    for (uint32_t a = 1; a <= count; ++a)
        for (int i = 0; i < 20; ++i)
            throttle.failed(a, now + a);
    // The ten addresses that failed longest ago made room; the others are still known.
    int64_t last = now + count;
    EXPECT_EQ(throttle.bookTurn(1, last), 0u);
    EXPECT_EQ(throttle.bookTurn(10, last), 0u);
    EXPECT_GT(throttle.bookTurn(11, last), 0u);
    EXPECT_EQ(throttle.bookTurn(count, last), LogonThrottle::MaxDelayMs);
}
