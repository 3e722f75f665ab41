#pragma once

#include "Deadline.h"
#include "PellanMessage.h"
#include "PortalAddress.h"

namespace pellan {

// The remote list: a SendTargets discovery of one portal on a context of the calling thread.
class RemoteDiscovery {
public:
    static morvik::PellanResponse list(const PortalAddress& address, const morvik::Deadline& deadline);
};

}
