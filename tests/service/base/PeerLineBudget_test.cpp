#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

#include "PeerLineBudget.h"
#include "PeerLines.h"

namespace {

// The sites of an ordinary login at the default level: 17 key lines, 20 lines of the keys
// received, and one line at each of 16 more sites.
const char LoginSites[18] = {};
constexpr int LoginLines = 17 + 20 + 16;

uint32_t address(uint32_t n)
{
    return 0x0A000000u + n;
}

PeerLineBudget serviceDefaultLines()
{
    return PeerLineBudget(PeerLineAddresses, DefaultPeerLines);
}

// The lines of one login refused.
int login(PeerLineBudget& budget, uint32_t from, int64_t nowMs)
{
    int refused = 0;
    for (int line = 0; line < LoginLines; ++line) {
        int site = line < 17 ? 0 : line < 37 ? 1 : line - 37 + 2;
        refused += !budget.allow(from, &LoginSites[site], nowMs).write;
    }
    return refused;
}

struct Use {
    const char* name;
    int addresses;
    int loginsEach;
    // Between one login and the next, of any address.
    int64_t spacingMs;
};

void PrintTo(const Use& use, std::ostream* out)
{
    *out << use.name;
}

class OrdinaryUse : public testing::TestWithParam<Use> {};

const Use Uses[] = {
    {"OneInitiatorTenLoginsAFifthOfASecondApart", 1, 10, 200},
    {"OneInitiatorTenLoginsAtOnce", 1, 10, 0},
    {"OneInitiatorOnceEveryTenSecondsForAnHour", 1, 360, 10000},
    {"TwentyInitiatorsWithinTwoSeconds", 20, 1, 100},
    {"ThirtyInitiatorsAtOnce", 30, 1, 0},
    {"ThreeHundredInitiatorsOnceEachInFiveMinutes", 300, 1, 1000},
};

}

TEST_P(OrdinaryUse, KeepsEveryLine)
{
    const Use& use = GetParam();
    PeerLineBudget budget = serviceDefaultLines();
    int64_t now = 1000;
    int refused = 0;
    for (int round = 0; round < use.loginsEach; ++round) {
        for (int n = 0; n < use.addresses; ++n) {
            refused += login(budget, address(uint32_t(n)), now);
            now += use.spacingMs;
        }
    }
    EXPECT_EQ(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OrdinaryUse, testing::ValuesIn(Uses),
                         [](const testing::TestParamInfo<Use>& info) { return info.param.name; });

namespace {

struct Flood {
    const char* name;
    int sites;
    // What the address may write in the flood's 10 s.
    int64_t bound;
};

void PrintTo(const Flood& flood, std::ostream* out)
{
    *out << flood.name;
}

class OneAddressFlood : public testing::TestWithParam<Flood> {};

constexpr int64_t FloodMs = 10000;
const char FloodSites[100] = {};
const Flood Floods[] = {
    {"AtOneSite", 1,
     DefaultPeerLines.sitePerAddress.burst + FloodMs / DefaultPeerLines.sitePerAddress.intervalMs + 1},
    {"AtAHundredSites", 100, DefaultPeerLines.perAddress.burst + FloodMs / DefaultPeerLines.perAddress.intervalMs + 1},
};

}

// One address that floods is cut at its own rate, however many sites its lines come from; each
// line it lost is counted in the next line of its site, and another address that logs in every
// 2 s meanwhile keeps its lines.
TEST_P(OneAddressFlood, IsCutAndItsLinesLeftOutAreCounted)
{
    const Flood& flood = GetParam();
    PeerLineBudget budget = serviceDefaultLines();
    int sent = 0, written = 0, counted = 0, otherRefused = 0;
    for (int64_t now = 0; now < FloodMs; ++now) {
        for (int i = 0; i < 10; ++i, ++sent) {
            PeerLineBudget::Verdict verdict = budget.allow(address(1), &FloodSites[sent % flood.sites], now);
            written += verdict.write;
            counted += verdict.leftOut;
            EXPECT_EQ(verdict.othersLeftOut, 0);
        }
        if (now % 2000 == 0)
            otherRefused += login(budget, address(2), now);
    }
    EXPECT_EQ(otherRefused, 0);
    EXPECT_LE(written, flood.bound);
    // Once the flood is over, the next line of each site carries the rest of its count.
    for (int site = 0; site < flood.sites; ++site) {
        PeerLineBudget::Verdict last = budget.allow(address(1), &FloodSites[site], FloodMs + 600000);
        ASSERT_TRUE(last.write);
        counted += last.leftOut;
    }
    EXPECT_EQ(written + counted, sent);
}

INSTANTIATE_TEST_SUITE_P(Table, OneAddressFlood, testing::ValuesIn(Floods),
                         [](const testing::TestParamInfo<Flood>& info) { return info.param.name; });

namespace {

struct Spread {
    const char* name;
    int addresses;
    int loginsEach;
};

void PrintTo(const Spread& spread, std::ostream* out)
{
    *out << spread.name;
}

class ManyAddresses : public testing::TestWithParam<Spread> {};

const Spread Spreads[] = {
    {"AHundredAddressesLoggingInAgainAndAgain", 100, 100},
    {"AsManyAddressesAsTheTableHolds", int(PeerLineAddresses), 2},
    {"ManyMoreAddressesThanTheTableHolds", 50000, 1},
};

}

// Ten seconds of logins spread over many addresses write no more than the bound across them,
// and the tables hold no more than their capacity.
TEST_P(ManyAddresses, WriteNoMoreThanTheBoundAcrossThem)
{
    const Spread& spread = GetParam();
    PeerLineBudget budget = serviceDefaultLines();
    int64_t logins = int64_t(spread.addresses) * spread.loginsEach;
    int64_t refused = 0;
    for (int64_t n = 0; n < logins; ++n)
        refused += login(budget, address(uint32_t(n % spread.addresses)), n * FloodMs / logins);
    // About 50 logins' lines in 10 s, whatever the number of addresses.
    EXPECT_LE(logins * LoginLines - refused, 2600);
    EXPECT_LE(budget.addressesHeld(), PeerLineAddresses);
    EXPECT_LE(budget.sitesHeld(), 4 * PeerLineAddresses);
}

INSTANTIATE_TEST_SUITE_P(Table, ManyAddresses, testing::ValuesIn(Spreads),
                         [](const testing::TestParamInfo<Spread>& info) { return info.param.name; });
