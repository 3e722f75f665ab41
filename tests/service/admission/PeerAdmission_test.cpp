#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "PeerAdmission.h"

namespace {

// One end of a socket pair stands for a connection's socket; the other shows whether the
// admission shut it down.
struct Peer {
    Peer()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    }
    ~Peer()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    bool shutDown() const
    {
        char byte;
        return ::recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
    PeerAdmission::Refusal enter(PeerAdmission& admission, uint32_t address, int64_t nowMs, bool local = false)
    {
        PeerAdmission::Entry entry = admission.enter(address, ends[0], nowMs, local);
        place = entry.place;
        return entry.refusal;
    }
    int ends[2] = {-1, -1};
    PeerAdmission::Place place = 0;
};

using Refusal = PeerAdmission::Refusal;

// Later than any penalty that a test's earlier steps started.
constexpr int64_t Later = PeerPenalties::MaxMs + 1;

}

TEST(PeerAdmission, RoomIsMadeFromTheAddressHoldingTheMostItsLongestSilentFirst)
{
    PeerAdmission admission(4, 4);
    Peer peers[5];
    const uint32_t addresses[] = {1, 2, 2, 2, 3};
    const int64_t heard[] = {100, 300, 200, 400, 500};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(peers[i].enter(admission, addresses[i], heard[i]), Refusal::None);
    // The second connection sends a whole request: the third is now the longest silent of address 2.
    admission.heard(peers[1].place, 450);
    ASSERT_EQ(peers[4].enter(admission, addresses[4], heard[4]), Refusal::None);
    EXPECT_FALSE(peers[0].shutDown()) << "the oldest, but of an address holding one";
    EXPECT_FALSE(peers[1].shutDown());
    EXPECT_TRUE(peers[2].shutDown());
    EXPECT_FALSE(peers[3].shutDown());
    EXPECT_EQ(admission.held(), 5) << "a place given up counts until its owner leaves it";
    admission.leave(peers[2].place, 600, false);
    EXPECT_EQ(admission.held(), 4);
}

// Places heard in one millisecond keep the order they were heard in: a silent one that came
// before another's request goes first, and inside an address the newest goes first.
TEST(PeerAdmission, PlacesHeardInOneMillisecondKeepTheirOrder)
{
    const struct {
        const char* name;
        bool insideAddress;
        int taken;
    } cases[] = {
        {"the silent one before the other's request", false, 0},
        {"inside the address, the newest", true, 1},
    };
    for (const auto& c : cases) {
        PeerAdmission admission(c.insideAddress ? 8 : 2, 2, true);
        Peer peers[3];
        ASSERT_EQ(peers[0].enter(admission, 1, 10), Refusal::None);
        ASSERT_EQ(peers[1].enter(admission, 1, 10), Refusal::None);
        admission.heard(peers[1].place, 10);
        ASSERT_EQ(peers[2].enter(admission, c.insideAddress ? 1 : 2, 10), Refusal::None) << c.name;
        EXPECT_TRUE(peers[c.taken].shutDown()) << c.name;
        EXPECT_FALSE(peers[1 - c.taken].shutDown()) << c.name;
    }
}

// A place being given up still counts in its address's share, so a peer that reopens what is
// closed waits for its closed ones to go.
TEST(PeerAdmission, AnAddressBeyondItsShareIsRefused)
{
    PeerAdmission admission(2, 2);
    Peer peers[4];
    EXPECT_EQ(peers[0].enter(admission, 7, 0), Refusal::None);
    EXPECT_EQ(peers[1].enter(admission, 7, 1), Refusal::None);
    EXPECT_EQ(peers[2].enter(admission, 7, 2), Refusal::AddressCap);
    ASSERT_EQ(peers[3].enter(admission, 8, 3), Refusal::None);
    EXPECT_TRUE(peers[0].shutDown());
    EXPECT_EQ(peers[2].enter(admission, 7, 4), Refusal::AddressCap);
    admission.leave(peers[0].place, 5, false);
    EXPECT_EQ(peers[2].enter(admission, 7, Later), Refusal::None);
}

// Places given up but not yet left still hold threads and descriptors: beyond twice the cap
// a newcomer is refused until some are left.
TEST(PeerAdmission, PlacesBeingGivenUpBoundTheNewcomers)
{
    PeerAdmission admission(2, 2);
    std::vector<Peer> peers(5);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(peers[size_t(i)].enter(admission, uint32_t(i), i), Refusal::None);
    EXPECT_EQ(peers[4].enter(admission, 9, 9), Refusal::Cap);
    admission.leave(peers[0].place, 10, false);
    EXPECT_EQ(peers[4].enter(admission, 9, 11), Refusal::None);
}

// Each of the cap's holders from an address of its own reopens at once what is closed: the
// address whose place was taken is penalized and takes no place from the newcomer, however
// long the newcomer waits to send its logon.
TEST(PeerAdmission, AHolderWhosePlaceWasTakenDoesNotTakeTheNewcomers)
{
    constexpr int Cap = 16;
    PeerAdmission admission(Cap, 4);
    std::vector<Peer> holders(Cap);
    for (int i = 0; i < Cap; ++i)
        ASSERT_EQ(holders[size_t(i)].enter(admission, uint32_t(100 + i), i), Refusal::None);
    Peer newcomer;
    ASSERT_EQ(newcomer.enter(admission, 1, 100), Refusal::None);
    std::vector<Peer> reopened(Cap);
    for (int64_t now = 101, turn = 0; now < 101 + PeerPenalties::StepMs - 1; now += 50, ++turn) {
        for (int i = 0; i < Cap; ++i) {
            if (!holders[size_t(i)].shutDown() || holders[size_t(i)].place == 0)
                continue;
            admission.leave(holders[size_t(i)].place, now, false);
            holders[size_t(i)].place = 0;
            EXPECT_EQ(reopened[size_t(i)].enter(admission, uint32_t(100 + i), now), Refusal::Penalty) << i;
        }
        ASSERT_FALSE(newcomer.shutDown()) << "at " << now;
    }
}

// Among places alike, those of a connection that failed a logon or sent lines that are no
// logon are taken first; a penalized newcomer takes only such a place.
TEST(PeerAdmission, MarkedPlacesAreTakenFirstAndTheOnlyOnesAPenalizedNewcomerTakes)
{
    PeerAdmission admission(4, 4);
    Peer peers[6];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(peers[i].enter(admission, uint32_t(10 + i), i), Refusal::None);
    admission.marked(peers[3].place);
    ASSERT_EQ(peers[4].enter(admission, 20, 10), Refusal::None);
    EXPECT_TRUE(peers[3].shutDown()) << "the newest, but marked";
    EXPECT_FALSE(peers[0].shutDown());
    admission.leave(peers[3].place, 11, false);
    EXPECT_EQ(peers[5].enter(admission, 13, 12), Refusal::Penalty);
    admission.marked(peers[1].place);
    EXPECT_EQ(peers[5].enter(admission, 13, 13), Refusal::None);
    EXPECT_TRUE(peers[1].shutDown());
}

// A request sent and waiting its turn keeps its place, up to half the cap in all and half an
// address's share, so that waiting requests never hold every place; a marked one keeps none.
TEST(PeerAdmission, WaitingRequestsKeepTheirPlacesWithinABound)
{
    PeerAdmission admission(4, 2);
    Peer peers[7];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(peers[i].enter(admission, uint32_t(1 + i / 2), i), Refusal::None);
    EXPECT_TRUE(admission.waiting(peers[0].place, PeerAdmission::Wait::Turn));
    EXPECT_FALSE(admission.waiting(peers[1].place, PeerAdmission::Wait::Turn)) << "half the share of address 1";
    EXPECT_TRUE(admission.waiting(peers[2].place, PeerAdmission::Wait::Turn));
    EXPECT_FALSE(admission.waiting(peers[3].place, PeerAdmission::Wait::Turn)) << "half the cap";
    ASSERT_EQ(peers[4].enter(admission, 9, 10), Refusal::None);
    ASSERT_EQ(peers[5].enter(admission, 10, 11), Refusal::None);
    EXPECT_FALSE(peers[0].shutDown());
    EXPECT_FALSE(peers[2].shutDown());
    EXPECT_TRUE(peers[1].shutDown());
    EXPECT_TRUE(peers[3].shutDown());
    admission.marked(peers[0].place);
    ASSERT_EQ(peers[6].enter(admission, 8, 12), Refusal::None);
    EXPECT_TRUE(peers[0].shutDown()) << "sent more behind its waiting request";
    EXPECT_FALSE(peers[2].shutDown());

    // A waiting request not kept takes the room that another one leaves.
    PeerAdmission other(4, 4);
    Peer waiting[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(waiting[i].enter(other, 1, i), Refusal::None);
    EXPECT_TRUE(other.waiting(waiting[0].place, PeerAdmission::Wait::Turn));
    EXPECT_TRUE(other.waiting(waiting[1].place, PeerAdmission::Wait::Turn));
    EXPECT_FALSE(other.waiting(waiting[2].place, PeerAdmission::Wait::Turn));
    other.marked(waiting[0].place);
    Peer newcomers[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(newcomers[i].enter(other, uint32_t(2 + i), 5 + i), Refusal::None);
    EXPECT_TRUE(waiting[0].shutDown());
    EXPECT_FALSE(waiting[2].shutDown()) << "kept in the room that the marked one left";
}

// Beyond its share an address takes the place of one of its own where room is made inside the
// share: a newcomer beside a guesser on one host gets in, and no other address pays for it.
// The newest of the address goes first: a peer reopening what is closed takes its own.
// Newcomers from addresses never seen meet a full cap rather than close a place of a peer in
// good standing that was heard within the grace or waits for a check; past the grace, or
// once its address has ended a connection without logging on, the place is taken again.
TEST(PeerAdmission, PlacesInGoodStandingAreSparedForTheGraceAndWhileTheyWaitForACheck)
{
    const int64_t grace = 2000;
    PeerAdmission admission(3, 3, false, grace);
    Peer reader, checking, marked, newcomers[4];
    ASSERT_EQ(reader.enter(admission, 1, 0), Refusal::None);
    ASSERT_EQ(checking.enter(admission, 2, 0), Refusal::None);
    ASSERT_EQ(marked.enter(admission, 3, 0), Refusal::None);
    admission.waiting(checking.place, PeerAdmission::Wait::Check);
    admission.marked(marked.place);
    EXPECT_EQ(newcomers[0].enter(admission, 10, 100), Refusal::None);
    EXPECT_TRUE(marked.shutDown()) << "it did what no logon needs";
    admission.leave(marked.place, 100, false);
    EXPECT_EQ(newcomers[1].enter(admission, 11, 200), Refusal::Cap) << "every place is spared";
    EXPECT_EQ(newcomers[1].enter(admission, 11, grace), Refusal::None);
    EXPECT_TRUE(reader.shutDown()) << "silent past the grace";
    EXPECT_FALSE(checking.shutDown());
    admission.leave(reader.place, grace, false);
    EXPECT_EQ(newcomers[2].enter(admission, 12, 3 * grace), Refusal::None);
    EXPECT_FALSE(checking.shutDown()) << "a check it waits for spares it past the grace";
    EXPECT_TRUE(newcomers[0].shutDown());
    admission.leave(newcomers[0].place, 3 * grace, false);
    EXPECT_EQ(newcomers[3].enter(admission, 10, 3 * grace + 1), Refusal::Penalty) << "address 10 ended without logging on";
    admission.waiting(checking.place, PeerAdmission::Wait::None);
    EXPECT_EQ(newcomers[3].enter(admission, 13, 3 * grace + 2), Refusal::None);
    EXPECT_TRUE(checking.shutDown()) << "no longer waiting, and the longest silent";
}

TEST(PeerAdmission, RoomInTheShareIsMadeFromTheAddressItself)
{
    PeerAdmission admission(8, 2, true);
    Peer peers[4];
    ASSERT_EQ(peers[0].enter(admission, 5, 0), Refusal::None);
    ASSERT_EQ(peers[1].enter(admission, 6, 1), Refusal::None);
    ASSERT_EQ(peers[2].enter(admission, 6, 2), Refusal::None);
    ASSERT_EQ(peers[3].enter(admission, 6, 3), Refusal::None);
    EXPECT_FALSE(peers[0].shutDown());
    EXPECT_FALSE(peers[1].shutDown()) << "inside the share the newest goes first";
    EXPECT_TRUE(peers[2].shutDown());
}

// Penalties grow with each connection that ends without logging on, up to their bound; an
// address that logged on is exempt, and the machine's own connections are never penalized
// and give up their places last.
TEST(PeerAdmission, PenaltiesGrowAndSpareWhoLoggedOnAndTheMachineItself)
{
    PeerPenalties penalties;
    penalties.endedWithoutLogon(1, 0);
    EXPECT_EQ(penalties.remainingMs(1, 0), PeerPenalties::StepMs);
    penalties.endedWithoutLogon(1, 0);
    EXPECT_EQ(penalties.remainingMs(1, 0), 2 * PeerPenalties::StepMs);
    for (int i = 0; i < 10; ++i)
        penalties.endedWithoutLogon(1, 0);
    EXPECT_EQ(penalties.remainingMs(1, 0), PeerPenalties::MaxMs);
    EXPECT_EQ(penalties.remainingMs(1, PeerPenalties::MaxMs), 0);
    penalties.loggedOn(2, 0);
    penalties.endedWithoutLogon(2, 1);
    EXPECT_EQ(penalties.remainingMs(2, 1), 0);

    PeerAdmission admission(2, 2);
    Peer peers[4];
    ASSERT_EQ(peers[0].enter(admission, 7, 0, true), Refusal::None);
    ASSERT_EQ(peers[1].enter(admission, 8, 1), Refusal::None);
    ASSERT_EQ(peers[2].enter(admission, 9, 2), Refusal::None);
    EXPECT_TRUE(peers[1].shutDown()) << "younger than the machine's own, but from a peer";
    EXPECT_FALSE(peers[0].shutDown());
    admission.leave(peers[1].place, 3, false);
    admission.leave(peers[0].place, 3, false);
    ASSERT_EQ(peers[0].enter(admission, 7, 4, true), Refusal::None);
    admission.leave(peers[2].place, 5, true);
    ASSERT_EQ(peers[2].enter(admission, 9, 6), Refusal::None);
    ASSERT_EQ(peers[3].enter(admission, 10, 7), Refusal::None);
    EXPECT_TRUE(peers[2].shutDown());
    admission.leave(peers[2].place, 8, false);
    EXPECT_EQ(peers[2].enter(admission, 9, 9), Refusal::None) << "exempt: it logged on lately";
}

// Beyond the addresses remembered the others are penalized as one; a full table makes room by
// forgetting penalties that ran out.
TEST(PeerAdmission, AddressesBeyondThoseRememberedArePenalizedAsOne)
{
    PeerPenalties penalties;
    const uint32_t full = PeerPenalties::MaxAddresses;
    for (uint32_t address = 1; address <= full; ++address)
        penalties.endedWithoutLogon(address, 0);
    EXPECT_EQ(penalties.remainingMs(full + 1, 0), 0);
    penalties.endedWithoutLogon(full + 2, 0);
    EXPECT_EQ(penalties.remainingMs(full + 1, 0), PeerPenalties::StepMs) << "shared with the next";
    EXPECT_EQ(penalties.remainingMs(1, 0), PeerPenalties::StepMs);
    const int64_t later = PeerPenalties::StepMs + 2000;
    penalties.endedWithoutLogon(full + 3, later);
    EXPECT_EQ(penalties.remainingMs(full + 3, later), PeerPenalties::StepMs) << "a record of its own again";
    EXPECT_EQ(penalties.remainingMs(full + 1, later), 0);
}
