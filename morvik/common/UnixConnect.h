#pragma once

#include "Deadline.h"
#include "FileDescriptor.h"

#include <string>

namespace morvik {

enum class ConnectResult {
    Connected,
    Busy,   // a listener is there, but its queue stayed full up to the deadline
    Absent, // nobody listens on the path
};

struct UnixConnection {
    FileDescriptor fd;
    ConnectResult result = ConnectResult::Absent;
};

// Connects a stream socket to the listener on path. A listener that does not accept (stopped,
// or busy) fills its queue, and a plain connect() then waits for as long as that lasts: this one
// waits at most until the deadline.
UnixConnection connectUnix(const std::string& path, const Deadline& deadline);

}
