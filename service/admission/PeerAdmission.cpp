#include "PeerAdmission.h"

#include <netinet/in.h>
#include <sys/socket.h>

PeerAdmission::PeerAdmission(int cap, int perAddress, bool roomInShare, int64_t graceMs)
    : m_roomInShare(roomInShare), m_graceMs(graceMs), m_cap(cap), m_perAddress(perAddress)
{
}

PeerAdmission::Entry PeerAdmission::enter(uint32_t address, int socket, int64_t nowMs, bool local)
{
    Entry entry;
    std::lock_guard<std::mutex> guard(m_lock);
    auto held = m_byAddress.find(address);
    bool atShare = held != m_byAddress.end() && held->second >= m_perAddress.load();
    if (atShare && !m_roomInShare) {
        entry.refusal = Refusal::AddressCap;
        return entry;
    }
    if (atShare || m_active >= m_cap.load()) {
        if (int(m_holders.size()) >= 2 * m_cap.load()) {
            entry.refusal = Refusal::Cap;
            return entry;
        }
        bool barred = false;
        Holder* room = chooseRoom(address, local, atShare, nowMs, barred);
        if (!room) {
            entry.refusal = barred ? Refusal::Penalty : atShare ? Refusal::AddressCap : Refusal::Cap;
            entry.penaltyMs = m_penalties.remainingMs(address, nowMs);
            return entry;
        }
        entry.tookPlace = true;
        entry.tookFrom = room->address;
        takePlace(*room, nowMs);
    }
    entry.place = m_nextPlace++;
    m_holders.emplace(entry.place, Holder{address, socket, nowMs, ++m_heardCount, local});
    ++m_byAddress[address];
    ++m_active;
    m_held = int(m_holders.size());
    return entry;
}

void PeerAdmission::heard(Place place, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto holder = m_holders.find(place);
    if (holder == m_holders.end())
        return;
    holder->second.heardMs = nowMs;
    holder->second.heardOrder = ++m_heardCount;
}

void PeerAdmission::marked(Place place)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto holder = m_holders.find(place);
    if (holder == m_holders.end())
        return;
    ++holder->second.marks;
    bool wasKept = holder->second.kept;
    holder->second.kept = false;
    if (wasKept)
        keepWaiting();
}

bool PeerAdmission::waiting(Place place, Wait wait)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto holder = m_holders.find(place);
    if (holder == m_holders.end())
        return false;
    // Not counted in its own bound.
    bool wasKept = holder->second.kept;
    bool waits = wait == Wait::Turn;
    holder->second.kept = false;
    holder->second.waits = waits;
    holder->second.checks = wait == Wait::Check;
    holder->second.kept = waits && !holder->second.ending && holder->second.marks == 0 && mayKeep(holder->second);
    bool kept = holder->second.kept;
    if (wasKept && !kept)
        keepWaiting();
    return kept;
}

void PeerAdmission::leave(Place place, int64_t nowMs, bool loggedOn)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto holder = m_holders.find(place);
    if (holder == m_holders.end())
        return;
    const Holder& left = holder->second;
    if (!left.local && loggedOn)
        m_penalties.loggedOn(left.address, nowMs);
    else if (!left.local && !left.ending)
        m_penalties.endedWithoutLogon(left.address, nowMs);
    if (!left.ending)
        --m_active;
    auto held = m_byAddress.find(left.address);
    if (held != m_byAddress.end() && --held->second == 0)
        m_byAddress.erase(held);
    bool wasKept = left.kept;
    m_holders.erase(holder);
    m_held = int(m_holders.size());
    if (wasKept)
        keepWaiting();
}

void PeerAdmission::setCap(int cap, int perAddress)
{
    m_cap = cap;
    m_perAddress = perAddress;
}

bool PeerAdmission::fromThisHost(int socket, uint32_t address)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return false;
    return local.sin_addr.s_addr == address;
}

PeerAdmission::Holder* PeerAdmission::chooseRoom(uint32_t address, bool local, bool insideAddress, int64_t nowMs,
                                                 bool& penaltyBarred)
{
    std::unordered_map<uint32_t, int> active;
    for (const auto& [place, holder] : m_holders)
        active[holder.address] += !holder.ending;
    bool penalized = !local && m_penalties.remainingMs(address, nowMs) > 0;
    Holder* chosen = nullptr;
    for (auto& [place, holder] : m_holders) {
        if (holder.ending || holder.kept || (insideAddress && holder.address != address) || (holder.local && !local))
            continue;
        if (penalized && holder.marks == 0) {
            penaltyBarred = true;
            continue;
        }
        if (!local && spared(holder, nowMs))
            continue;
        if (!chosen || before(holder, *chosen, nowMs, active, insideAddress))
            chosen = &holder;
    }
    if (chosen)
        penaltyBarred = false;
    return chosen;
}

// Whether a gives up its place before b.
bool PeerAdmission::before(const Holder& a, const Holder& b, int64_t nowMs, std::unordered_map<uint32_t, int>& active,
                           bool insideAddress)
{
    if (a.local != b.local)
        return b.local;
    int64_t penaltyA = m_penalties.standing(a.address, nowMs);
    int64_t penaltyB = m_penalties.standing(b.address, nowMs);
    if (penaltyA != penaltyB)
        return penaltyA > penaltyB;
    if (active[a.address] != active[b.address])
        return active[a.address] > active[b.address];
    if (a.marks != b.marks)
        return a.marks > b.marks;
    // Inside an address the newest goes first: a peer reopening what is closed takes its own.
    bool newestFirst = insideAddress;
    if (a.heardMs != b.heardMs)
        return newestFirst ? a.heardMs > b.heardMs : a.heardMs < b.heardMs;
    return newestFirst ? a.heardOrder > b.heardOrder : a.heardOrder < b.heardOrder;
}

// Waiting requests keep their places up to half the cap, and up to half an address's share,
// so that the rest can always be taken.
bool PeerAdmission::mayKeep(const Holder& holder) const
{
    int keptInAll = 0;
    int keptHere = 0;
    for (const auto& [place, other] : m_holders) {
        keptInAll += other.kept;
        keptHere += other.kept && other.address == holder.address;
    }
    int inAll = m_cap.load() / 2;
    int here = m_perAddress.load() / 2;
    return keptInAll < (inAll > 1 ? inAll : 1) && keptHere < (here > 1 ? here : 1);
}

bool PeerAdmission::spared(const Holder& holder, int64_t nowMs) const
{
    if (holder.marks || m_penalties.standing(holder.address, nowMs))
        return false;
    return holder.checks || (!holder.waits && nowMs - holder.heardMs < m_graceMs);
}

void PeerAdmission::keepWaiting()
{
    for (;;) {
        Holder* oldest = nullptr;
        for (auto& [place, holder] : m_holders) {
            bool candidate = holder.waits && !holder.kept && !holder.ending && holder.marks == 0 && mayKeep(holder);
            if (candidate && (!oldest || holder.heardMs < oldest->heardMs))
                oldest = &holder;
        }
        if (!oldest)
            return;
        oldest->kept = true;
    }
}

// The place taken counts as its address's connection ended without logging on at once, so
// that a peer reopening it finds its penalty already running.
void PeerAdmission::takePlace(Holder& holder, int64_t nowMs)
{
    holder.ending = true;
    --m_active;
    if (!holder.local)
        m_penalties.endedWithoutLogon(holder.address, nowMs);
    ::shutdown(holder.socket, SHUT_RDWR);
}
