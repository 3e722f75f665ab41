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
    int ends[2] = {-1, -1};
    PeerAdmission::Place place = 0;
};

}

TEST(PeerAdmission, RoomIsMadeFromTheAddressHoldingTheMostItsLongestSilentFirst)
{
    PeerAdmission admission(4, 4);
    Peer peers[5];
    const uint32_t addresses[] = {1, 2, 2, 2, 3};
    const int64_t heard[] = {100, 300, 200, 400, 500};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(admission.enter(addresses[i], peers[i].ends[0], heard[i], peers[i].place),
                  PeerAdmission::Refusal::None);
    // The second connection sends a whole request: the third is now the longest silent of address 2.
    admission.heard(peers[1].place, 450);
    ASSERT_EQ(admission.enter(addresses[4], peers[4].ends[0], heard[4], peers[4].place), PeerAdmission::Refusal::None);
    EXPECT_FALSE(peers[0].shutDown()) << "the oldest, but of an address holding one";
    EXPECT_FALSE(peers[1].shutDown());
    EXPECT_TRUE(peers[2].shutDown());
    EXPECT_FALSE(peers[3].shutDown());
    EXPECT_EQ(admission.held(), 5) << "a place given up counts until its owner leaves it";
    admission.leave(peers[2].place);
    EXPECT_EQ(admission.held(), 4);
}

// A place being given up still counts in its address's share, so a peer that reopens what is
// closed waits for its closed ones to go.
TEST(PeerAdmission, AnAddressBeyondItsShareIsRefused)
{
    PeerAdmission admission(2, 2);
    Peer peers[4];
    for (int i = 0; i < 3; ++i)
        admission.enter(7, peers[i].ends[0], i, peers[i].place);
    EXPECT_NE(peers[0].place, 0u);
    EXPECT_NE(peers[1].place, 0u);
    EXPECT_EQ(peers[2].place, 0u);
    ASSERT_EQ(admission.enter(8, peers[3].ends[0], 3, peers[3].place), PeerAdmission::Refusal::None);
    EXPECT_TRUE(peers[0].shutDown());
    EXPECT_EQ(admission.enter(7, peers[2].ends[0], 4, peers[2].place), PeerAdmission::Refusal::AddressCap);
    admission.leave(peers[0].place);
    EXPECT_EQ(admission.enter(7, peers[2].ends[0], 5, peers[2].place), PeerAdmission::Refusal::None);
}

// Places given up but not yet left still hold threads and descriptors: beyond twice the cap
// a newcomer is refused until some are left.
TEST(PeerAdmission, PlacesBeingGivenUpBoundTheNewcomers)
{
    PeerAdmission admission(2, 2);
    std::vector<Peer> peers(5);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(admission.enter(uint32_t(i), peers[size_t(i)].ends[0], i, peers[size_t(i)].place),
                  PeerAdmission::Refusal::None);
    EXPECT_EQ(admission.enter(9, peers[4].ends[0], 9, peers[4].place), PeerAdmission::Refusal::Cap);
    admission.leave(peers[0].place);
    EXPECT_EQ(admission.enter(9, peers[4].ends[0], 9, peers[4].place), PeerAdmission::Refusal::None);
}
