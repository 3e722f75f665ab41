#pragma once
#include "NotifyMessage.h"

// What a channel's worker drives. Every blocking wait also ends when `stopFd` turns readable.
class NotifySink {
public:
    virtual ~NotifySink() = default;
    // Runs first on the worker (a mail channel opens its session here).
    virtual void begin(int stopFd) { (void)stopFd; }
    // True when the message went out.
    virtual bool deliver(const NotifyMessage& message, int stopFd) = 0;
    // Runs last on the worker, after every message it was given.
    virtual void end(int stopFd) { (void)stopFd; }
};
