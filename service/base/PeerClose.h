#pragma once
#include "Handle.h"

// Signalled once a stream socket can bring no more data: the peer closed or reset it, or this
// side shut its read direction. Data still waiting to be read does not signal it.
class PeerClose : public Waitable {
public:
    explicit PeerClose(int socket) : m_socket(socket) {}

    int waitFd() const override { return m_socket; }
    short pollEvents() const override;
    bool tryAcquire() override;

private:
    int m_socket;
};
