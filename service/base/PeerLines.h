#pragma once
#include <cstddef>
#include <cstdint>

#include "LogMessage.h"
#include "PeerLineBudget.h"

// The budgets of the lines that peers cause, by the peer's address, for the whole service.
// An ordinary login and its end write 55 to 80 lines at the default level, at most 20 of them
// at one site: an address may log in 10 times at once, then about once every 7 s; all
// addresses together 25 times at once, then about once a second, which is about what the
// sites wrote, one a second each, when all peers shared them.
constexpr size_t PeerLineAddresses = 4096;
constexpr PeerLineBudget::Limits DefaultPeerLines{{208, 250}, {640, 125}, {2048, 20}};
// Level 2 and 3, which the operator sets to see each PDU and method, have budgets of their own,
// so that they cost the default lines nothing: a burst that holds a few logins or a few hundred
// commands, then a flood writes about what the sites wrote.
constexpr PeerLineBudget::Limits VerbosePeerLines{{512, 20}, {1024, 20}, {2048, 20}};

// True when a line of level from peer at site may be written now; the counts of the lines left
// out go first.
bool peerLineAllowed(uint32_t peer, const void* site, int level, LogCategory category);
