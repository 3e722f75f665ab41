#pragma once
#include "HalvexProvider.h"

// What a device learns of a session that opens it: the descriptor that plug-in providers see.
class SessionLink {
public:
    virtual const HxSessionDescriptor& deviceSession() const = 0;

protected:
    ~SessionLink() = default;
};
