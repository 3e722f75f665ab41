#pragma once
#include "NotifyMessage.h"

// One open channel of the library.
class NotifyChannel {
public:
    virtual ~NotifyChannel() = default;
    // 0 when the message was written or queued, 1 when it was refused.
    virtual int send(NotifyMessage message) = 0;
    // Ends the channel; 0 when it ended cleanly.
    virtual int close() = 0;
};
