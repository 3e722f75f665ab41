#pragma once
#include <cstdint>

#include "String.h"

// The I_T nexus of a session: its key (initiator name, a comma and the ISID in hex) is what
// reservations remember; the session id only names the session in log lines.
struct NexusKey {
    String key;
    uint32_t sessionId = 0;
};
