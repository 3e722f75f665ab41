#include <gtest/gtest.h>
#include <sys/resource.h>

#include "DescriptorLimit.h"

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered{saved.rlim_max / 2, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptorLimit(), uint64_t(lowered.rlim_cur));
    EXPECT_EQ(raiseDescriptorLimit(), uint64_t(saved.rlim_max));
    EXPECT_EQ(descriptorLimit(), uint64_t(saved.rlim_max));
    setrlimit(RLIMIT_NOFILE, &saved);
}
