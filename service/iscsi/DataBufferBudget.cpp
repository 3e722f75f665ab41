#include "DataBufferBudget.h"

#include <algorithm>
#include <unistd.h>

namespace {

// A quarter of the memory, so the page cache that serves the reads keeps the rest.
uint64_t serviceBoundFromMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    uint64_t quarter = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) / 4 : 0;
    if (quarter < DataBufferBudget::MinServiceBound)
        return DataBufferBudget::MinServiceBound;
    return quarter > DataBufferBudget::MaxServiceBound ? DataBufferBudget::MaxServiceBound : quarter;
}

}

DataBufferBudget::Account::~Account()
{
    if (m_budget)
        m_budget->close(*this);
}

DataBufferBudget::DataBufferBudget() : m_serviceBound(serviceBoundFromMemory()) {}

void DataBufferBudget::setBounds(uint64_t session, uint64_t service)
{
    m_sessionBound = session;
    m_serviceBound = service;
}

void DataBufferBudget::fitWindow(int window)
{
    m_sessionBound = uint64_t(window > 0 ? window : 1) * WindowCommandBytes;
}

void DataBufferBudget::open(Account& account, uint64_t slotBytes)
{
    {
        std::lock_guard<std::mutex> guard(m_creditLock);
        account.m_budget = this;
        account.m_slot = slotBytes;
        ++m_sessions;
    }
    fitCredit(account, 0, FirstCommands * slotBytes);
}

void DataBufferBudget::close(Account& account)
{
    {
        std::lock_guard<std::mutex> guard(m_creditLock);
        m_held -= account.m_credit.exchange(0);
        --m_sessions;
        account.m_budget = nullptr;
    }
    wakeAll();
}

// Three parts of the bound, each with its own share: what lies below the reserve, shared by all
// sessions; half the reserve in small shares, at least the first commands of a session; and the
// rest, for the first command of each session. Two first commands keep a window told in the
// answers: the answer to one tells the room that the other's end gave back.
uint64_t DataBufferBudget::creditRoom(const Account& account, uint64_t goal, uint64_t held) const
{
    uint64_t bound = m_serviceBound.load();
    uint64_t reserve = bound / 4;
    uint64_t sessions = uint64_t(std::max(1, m_sessions.load()));
    uint64_t first = FirstCommands * account.m_slot;
    uint64_t credit = account.m_credit.load();
    const struct {
        uint64_t roof;
        uint64_t least;
        uint64_t share;
    } parts[] = {{bound - reserve, first, (bound - reserve) / sessions},
                 {bound - reserve / 2, first, reserve / 2 / sessions},
                 {bound, account.m_slot, 0}};
    uint64_t best = credit;
    for (const auto& part : parts) {
        uint64_t limit = std::min(goal, std::max(part.least, part.share));
        uint64_t room = part.roof > held ? part.roof - held : 0;
        best = std::max(best, std::min(limit, credit + room));
    }
    return best;
}

uint64_t DataBufferBudget::fitCredit(Account& account, uint64_t promised, uint64_t wanted)
{
    bool gaveBack = false;
    uint64_t credit;
    {
        std::lock_guard<std::mutex> guard(m_creditLock);
        uint64_t bound = m_serviceBound.load();
        uint64_t sessions = uint64_t(std::max(1, m_sessions.load()));
        uint64_t share = std::max(FirstCommands * account.m_slot, (bound - bound / 4) / sessions);
        uint64_t goal = std::min(wanted, share);
        credit = account.m_credit.load();
        if (credit < goal) {
            uint64_t held = m_held.load();
            for (;;) {
                uint64_t reach = creditRoom(account, goal, held);
                if (reach == credit || m_held.compare_exchange_weak(held, held + (reach - credit))) {
                    credit = reach;
                    break;
                }
            }
        } else if (uint64_t keep = std::max(promised, goal); credit > keep) {
            m_held -= credit - keep;
            credit = keep;
            gaveBack = true;
        }
        account.m_credit = credit;
    }
    if (gaveBack)
        wakeAll();
    return credit;
}

bool DataBufferBudget::admit(Account& account, uint64_t bytes)
{
    if (!addWithin(account.m_admitted, bytes, account.m_credit.load()))
        return false;
    m_used += bytes;
    return true;
}

void DataBufferBudget::giveBack(Account& account, uint64_t bytes)
{
    account.m_admitted -= bytes;
    m_used -= bytes;
}

bool DataBufferBudget::addWithin(std::atomic<uint64_t>& counter, uint64_t bytes, uint64_t bound)
{
    uint64_t held = counter.load();
    do {
        if (held + bytes > bound)
            return false;
    } while (!counter.compare_exchange_weak(held, held + bytes));
    return true;
}

DataBufferBudget::Hold DataBufferBudget::tryAcquire(Account& account, uint64_t bytes)
{
    // A session's first buffer passes its own bound, which a command larger than it would never
    // fit, and may take half the reserve; the last half is for the first command of each
    // session's window.
    bool first = account.m_loose.load() == 0 && account.m_admitted.load() == 0;
    uint64_t sessionBound = first ? UINT64_MAX : m_sessionBound.load();
    if (!addWithin(account.m_loose, bytes, sessionBound))
        return Hold::None;
    uint64_t serviceBound = m_serviceBound.load();
    if (addWithin(m_held, bytes, serviceBound - (first ? reserve() / 2 : reserve()))) {
        m_used += bytes;
        return Hold::Bound;
    }
    account.m_loose -= bytes;
    return first && account.m_credit.load() == 0 && overdraw(account, bytes) ? Hold::Overdraft : Hold::None;
}

// A session without credit and holding nothing: its one command, while the buffers in use leave
// room for it and the overdraft (half the reserve) is not used up.
bool DataBufferBudget::overdraw(Account& account, uint64_t bytes)
{
    if (!addWithin(m_overdraft, bytes, reserve() / 2))
        return false;
    if (!addWithin(m_used, bytes, m_serviceBound.load())) {
        m_overdraft -= bytes;
        return false;
    }
    account.m_loose += bytes;
    return true;
}

// The waiter counts itself before it looks at the counts, and a release looks at the waiters
// after it changed them, so one of the two sees the other.
DataBufferBudget::Hold DataBufferBudget::acquire(Account& account, uint64_t bytes, const std::function<bool()>& ended)
{
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiters;
    Hold hold;
    while ((hold = tryAcquire(account, bytes)) == Hold::None) {
        if (ended()) {
            take(account, bytes);
            hold = Hold::Bound;
            break;
        }
        m_room.wait_for(lock, std::chrono::milliseconds(WaitSliceMs));
    }
    --m_waiters;
    return hold;
}

void DataBufferBudget::take(Account& account, uint64_t bytes)
{
    account.m_loose += bytes;
    m_held += bytes;
    m_used += bytes;
}

void DataBufferBudget::release(Account& account, uint64_t bytes, Hold hold)
{
    account.m_loose -= bytes;
    (hold == Hold::Overdraft ? m_overdraft : m_held) -= bytes;
    m_used -= bytes;
    wakeAll();
}

void DataBufferBudget::wakeAll()
{
    if (m_waiters.load())
        wakeWaiters();
}

void DataBufferBudget::wakeWaiters()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_room.notify_all();
}
