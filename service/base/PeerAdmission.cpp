#include "PeerAdmission.h"

#include <sys/socket.h>

PeerAdmission::PeerAdmission(int cap, int perAddress) : m_cap(cap), m_perAddress(perAddress) {}

PeerAdmission::Refusal PeerAdmission::enter(uint32_t address, int socket, int64_t nowMs, Place& place)
{
    place = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    auto held = m_byAddress.find(address);
    if (held != m_byAddress.end() && held->second >= m_perAddress.load())
        return Refusal::AddressCap;
    if (m_active >= m_cap.load() && (int(m_holders.size()) >= 2 * m_cap.load() || !makeRoom()))
        return Refusal::Cap;
    place = m_nextPlace++;
    m_holders.emplace(place, Holder{address, socket, nowMs, false});
    ++m_byAddress[address];
    ++m_active;
    m_held = int(m_holders.size());
    return Refusal::None;
}

void PeerAdmission::heard(Place place, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto holder = m_holders.find(place);
    if (holder != m_holders.end())
        holder->second.heardMs = nowMs;
}

void PeerAdmission::leave(Place place)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto holder = m_holders.find(place);
    if (holder == m_holders.end())
        return;
    if (!holder->second.ending)
        --m_active;
    auto held = m_byAddress.find(holder->second.address);
    if (held != m_byAddress.end() && --held->second == 0)
        m_byAddress.erase(held);
    m_holders.erase(holder);
    m_held = int(m_holders.size());
}

void PeerAdmission::setCap(int cap, int perAddress)
{
    m_cap = cap;
    m_perAddress = perAddress;
}

bool PeerAdmission::makeRoom()
{
    std::unordered_map<uint32_t, int> active;
    for (const auto& [place, holder] : m_holders)
        active[holder.address] += !holder.ending;
    Holder* chosen = nullptr;
    int chosenCount = 0;
    for (auto& [place, holder] : m_holders) {
        if (holder.ending)
            continue;
        int count = active[holder.address];
        if (!chosen || count > chosenCount || (count == chosenCount && holder.heardMs < chosen->heardMs)) {
            chosen = &holder;
            chosenCount = count;
        }
    }
    if (!chosen)
        return false;
    chosen->ending = true;
    --m_active;
    ::shutdown(chosen->socket, SHUT_RDWR);
    return true;
}
