#pragma once
#include <string>

#include "UniqueFd.h"

// One instance per portal port in each network namespace: a lock file named after a fixed GUID,
// the namespace and the port, in a folder that only the service's user owns and may enter
// (mode 0700), so no other user can take the lock first. The system frees it when the process
// ends.
class InstanceLock {
public:
    enum class Result { Acquired, Held, Unusable };

    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Held: another process holds the lock for this port. Unusable: the folder cannot be made or
    // is not the user's own; error says why.
    Result acquire(const std::string& folder, int port, std::string& error);
    void release() { m_file.reset(); }

    // /run/halvex for root, else $XDG_RUNTIME_DIR/halvex, else /tmp/halvex-<uid>.
    static std::string defaultFolder();

private:
    UniqueFd m_file;
};

extern const char InstanceMutexName[];
