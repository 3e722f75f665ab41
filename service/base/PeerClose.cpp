#include "PeerClose.h"

#include <poll.h>

short PeerClose::pollEvents() const
{
    return POLLRDHUP;
}

bool PeerClose::tryAcquire()
{
    pollfd fd{m_socket, POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}
