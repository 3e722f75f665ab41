#pragma once
#include "String.h"

// One instance per portal port: an abstract Unix socket named after a fixed GUID and the
// port, which the system frees when the process ends.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() { release(); }

    // False when another process holds the lock for this port.
    bool acquire(int port);
    void release();

private:
    int m_socket = -1;
};

extern const char InstanceMutexName[];
