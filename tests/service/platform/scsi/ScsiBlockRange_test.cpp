#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "ScsiBlockRange.h"

namespace {

constexpr uint64_t End = ScsiBlockRange::ToTheEnd;

struct Cdb {
    uint8_t bytes[16] = {};
    Cdb(std::initializer_list<uint8_t> leading)
    {
        int i = 0;
        for (uint8_t byte : leading)
            bytes[i++] = byte;
    }
};

}

TEST(ScsiBlockRange, ReadsTheBlocksOfEveryFamilyOfCommand)
{
    struct Case {
        const char* what;
        Cdb cdb;
        uint64_t first;
        uint64_t end;
    };
    const Case cases[] = {
        {"READ(6), 0 blocks are 256", {0x08, 0x1F, 0xFF, 0xFE, 0}, 0x1FFFFE, 0x1FFFFE + 256},
        {"WRITE(6)", {0x0A, 0xE0, 0x00, 0x10, 4}, 0x10, 0x14},
        {"READ(10)", {0x28, 0, 0, 0, 1, 0, 0, 0, 8}, 256, 264},
        {"WRITE(10) of 0 blocks touches none", {0x2A, 0, 0, 0, 1, 0, 0, 0, 0}, 256, 256},
        {"VERIFY(10)", {0x2F, 0, 0, 0, 0, 9, 0, 0, 1}, 9, 10},
        {"READ(12)", {0xA8, 0, 0, 0, 0, 5, 0, 1, 0, 0}, 5, 5 + 65536},
        {"WRITE(16) above 2 TiB", {0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, 1ull << 32, (1ull << 32) + 2},
        {"WRITE SAME(16), 0 blocks reach the end", {0x93, 0, 0, 0, 0, 0, 0, 0x80, 0, 0}, 0x800000, End},
        {"WRITE SAME(10) of 3", {0x41, 0, 0, 0, 0, 7, 0, 0, 3}, 7, 10},
        {"SYNCHRONIZE CACHE(10) of the whole disk", {0x35, 0, 0, 0, 0, 0, 0, 0, 0}, 0, End},
        {"SYNCHRONIZE CACHE(16)", {0x91, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2}, 4, 6},
        {"COMPARE AND WRITE", {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1}, 6, 7},
        {"READ CD", {0xBE, 0, 0, 0, 0, 20, 0x01, 0, 0}, 20, 20 + 65536},
        {"an LBA near the top saturates", {0x8A, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 1, 0},
         0xFFFFFFFFFFFFFFF0ull, End},
        {"UNMAP's list is not read: every block", {0x42, 0, 0, 0, 0, 0, 0, 0, 24}, 0, End},
        {"a variable-length CDB: every block", {0x7F, 0, 0, 0, 0, 0, 0, 0x18, 0, 0x0B}, 0, End},
        {"an unknown opcode: every block", {0xC5}, 0, End},
        {"GET LBA STATUS: every block", {0x9E, 0x12}, 0, End},
        {"INQUIRY touches none", {0x12, 0, 0, 0, 36}, 0, 0},
        {"TEST UNIT READY touches none", {0x00}, 0, 0},
        {"READ CAPACITY(16) touches none", {0x9E, 0x10}, 0, 0},
        {"REPORT LUNS touches none", {0xA0}, 0, 0},
    };
    for (const Case& c : cases) {
        ScsiBlockRange range = ScsiBlockRange::ofCommand(c.cdb.bytes);
        EXPECT_EQ(range.first, c.first) << c.what;
        EXPECT_EQ(range.end, c.end) << c.what;
    }
}

TEST(ScsiBlockRange, OverlapsOnlyWhereBothHoldABlockInCommon)
{
    struct Case {
        ScsiBlockRange a;
        ScsiBlockRange b;
        bool overlap;
    };
    const Case cases[] = {
        {{0, 8}, {8, 16}, false},
        {{0, 9}, {8, 16}, true},
        {{10, 12}, {0, End}, true},
        {{3072, End}, {0, 3072}, false},
        {{3072, End}, {4095, 4096}, true},
        {{5, 5}, {0, End}, false},
        {{0, End}, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.overlaps(c.b), c.overlap) << c.a.first << "-" << c.a.end << " and " << c.b.first << "-" << c.b.end;
        EXPECT_EQ(c.b.overlaps(c.a), c.overlap);
    }
}
