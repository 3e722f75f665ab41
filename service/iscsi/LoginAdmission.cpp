#include "LoginAdmission.h"

#include "DescriptorLimit.h"

namespace {

int capFromDescriptorLimit()
{
    uint64_t slots = descriptorLimit() / LoginAdmission::DescriptorsPerSlot;
    if (slots < uint64_t(LoginAdmission::MinCap))
        return LoginAdmission::MinCap;
    return slots > uint64_t(LoginAdmission::MaxCap) ? LoginAdmission::MaxCap : int(slots);
}

}

LoginAdmission::LoginAdmission() : LoginAdmission(capFromDescriptorLimit()) {}

LoginAdmission::LoginAdmission(int cap) : PeerAdmission(cap, perAddressFor(cap)) {}

int LoginAdmission::perAddressFor(int cap)
{
    int share = cap / AddressShare;
    return share < MinPerAddress ? MinPerAddress : share;
}

void LoginAdmission::setLimits(int cap, uint32_t timeoutMs)
{
    setCap(cap, perAddressFor(cap));
    m_timeoutMs = timeoutMs;
}
