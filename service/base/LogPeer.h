#pragma once
#include <cstdint>

// The peer that a thread serves, as its IPv4 address in network order (0 when none): the lines
// that a peer can cause are limited by it.
uint32_t logPeer();

// Sets the thread's peer for the scope and gives the one before back at its end.
class LogPeerScope {
public:
    explicit LogPeerScope(uint32_t address);
    ~LogPeerScope();
    LogPeerScope(const LogPeerScope&) = delete;
    LogPeerScope& operator=(const LogPeerScope&) = delete;

private:
    uint32_t m_previous;
};
