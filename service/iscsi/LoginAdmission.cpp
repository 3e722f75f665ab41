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

LoginAdmission::LoginAdmission() : m_cap(capFromDescriptorLimit()), m_perAddress(perAddressFor(m_cap)) {}

int LoginAdmission::perAddressFor(int cap)
{
    int share = cap / AddressShare;
    return share < MinPerAddress ? MinPerAddress : share;
}

LoginAdmission::Refusal LoginAdmission::enter(uint32_t address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_inLogin.load() >= m_cap.load())
        return Refusal::Cap;
    int& held = m_byAddress[address];
    if (held >= m_perAddress.load())
        return Refusal::AddressCap;
    ++held;
    ++m_inLogin;
    return Refusal::None;
}

void LoginAdmission::leave(uint32_t address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto held = m_byAddress.find(address);
    if (held == m_byAddress.end())
        return;
    if (--held->second == 0)
        m_byAddress.erase(held);
    --m_inLogin;
}

bool LoginAdmission::enter()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_inLogin.load() >= m_cap.load())
        return false;
    ++m_inLogin;
    return true;
}

void LoginAdmission::leave()
{
    --m_inLogin;
}

void LoginAdmission::setLimits(int cap, uint32_t timeoutMs)
{
    m_cap = cap;
    m_perAddress = perAddressFor(cap);
    m_timeoutMs = timeoutMs;
}
