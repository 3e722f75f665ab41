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

LoginAdmission::LoginAdmission() : m_cap(capFromDescriptorLimit()) {}

bool LoginAdmission::enter()
{
    int count = m_inLogin.load();
    do {
        if (count >= m_cap.load())
            return false;
    } while (!m_inLogin.compare_exchange_weak(count, count + 1));
    return true;
}

void LoginAdmission::leave()
{
    --m_inLogin;
}

void LoginAdmission::setLimits(int cap, uint32_t timeoutMs)
{
    m_cap = cap;
    m_timeoutMs = timeoutMs;
}
