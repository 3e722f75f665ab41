#pragma once
#include <cstddef>
#include <sys/uio.h>

// Socket calls of the iSCSI connections, with the loops and wake-ups the plain calls lack.

// Told of a gathered write each time the socket has no room for the rest.
class SendWatch {
public:
    // The bytes the socket took so far, before the wait for more room.
    virtual void waiting(long written) = 0;
    // The socket has room again; written as for waiting.
    virtual void resumed(long written) = 0;

protected:
    ~SendWatch() = default;
};

// Writes every byte the descriptors name, across partial writes and IOV_MAX chunks.
// The descriptors are consumed (advanced) as bytes go out. A readable wake descriptor
// (an eventfd or timerfd) ends the wait for buffer space: the result is then -1 with
// errno ECANCELED. When the socket takes no byte for stallMs (when not negative), the result is
// -1 with errno ETIMEDOUT. Returns the bytes written, or -1 with errno set.
long sendAllGathered(int socket, iovec* bufs, int count, const int* wakeFds = nullptr, int wakeCount = 0,
                     int stallMs = -1, SendWatch* watch = nullptr);

// The same for one contiguous block.
long sendAll(int socket, const void* data, size_t length, const int* wakeFds = nullptr, int wakeCount = 0,
             int stallMs = -1);

// The most the socket keeps of what it cannot send yet (TCP_NOTSENT_LOWAT), or with 0 the
// system's own rule again; true on success.
bool setUnsentLimit(int socket, int bytes);

// Sets TCP_NODELAY; true on success.
bool setNoDelay(int socket);

// Keep-alive after idleSeconds of silence, probing every intervalMs (rounded up to
// whole seconds, the unit of the system's counters). Returns 0 or the errno.
int setKeepAlive(int socket, unsigned idleSeconds, unsigned intervalMs);
