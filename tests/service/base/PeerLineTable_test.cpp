#include <cstdint>

#include <gtest/gtest.h>

#include "PeerLineTable.h"

namespace {

uint32_t address(uint32_t n)
{
    return 0x0A000000u + n;
}

}

// In a full table a newcomer takes the place of an entry whose limit is whole again; while
// every place is in use, newcomers share one limit, and the counts of the lines they lost, or
// that a forgotten entry lost, are given as lines of others.
TEST(PeerLineTable, AFullTableGivesUpOnlyEntriesAtRest)
{
    PeerLineTable table(2, {4, 1000});
    bool placed;
    for (int i = 0; i < 5; ++i) {
        table.linesOf({address(1), nullptr}, 0, placed).allow(0);
        table.linesOf({address(2), nullptr}, 0, placed).allow(0);
    }
    // Both places are in use: the newcomers share one limit of 4 lines.
    int shared = 0;
    for (int i = 0; i < 3; ++i) {
        shared += table.linesOf({address(3), nullptr}, 10, placed).allow(10);
        EXPECT_FALSE(placed);
        shared += table.linesOf({address(4), nullptr}, 10, placed).allow(10);
    }
    EXPECT_EQ(shared, 4);
    EXPECT_EQ(table.size(), 2u);
    // Four seconds on, address 1, used longest ago, is whole again and gives its place up.
    LineRateLimit& fifth = table.linesOf({address(5), nullptr}, 4000, placed);
    EXPECT_TRUE(placed);
    EXPECT_TRUE(fifth.atRest(4000));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.takeOthersLeftOut(), 1 + 2);
    // Address 2 kept its place and its own count.
    LineRateLimit& second = table.linesOf({address(2), nullptr}, 4000, placed);
    EXPECT_TRUE(placed);
    EXPECT_EQ(second.takeSuppressed(), 1);
}
