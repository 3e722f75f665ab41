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

// A buffer larger than a bound still passes it when nothing else is held, or it would never fit.
bool within(uint64_t held, uint64_t bytes, uint64_t bound)
{
    return held == 0 || held + bytes <= bound;
}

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

bool DataBufferBudget::fits(const Account& account, uint64_t bytes) const
{
    return within(account.held.load(), bytes, m_sessionBound.load()) && within(m_held.load(), bytes, m_serviceBound.load());
}

void DataBufferBudget::take(Account& account, uint64_t bytes)
{
    account.held += bytes;
    m_held += bytes;
}

bool DataBufferBudget::tryTake(Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!fits(account, bytes) || !comesFirst(account))
        return false;
    take(account, bytes);
    return true;
}

bool DataBufferBudget::takeOrWait(Waiter& waiter, Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (fits(account, bytes) && comesFirst(account)) {
        take(account, bytes);
        return true;
    }
    waiter.m_account = &account;
    waiter.m_bytes = bytes;
    waiter.m_turn = ++m_turns;
    waiter.m_queued = true;
    m_line.push_back(&waiter);
    ++m_waiting;
    return false;
}

bool DataBufferBudget::leave(Waiter& waiter)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!waiter.m_queued)
        return true;
    m_line.erase(std::find(m_line.begin(), m_line.end(), &waiter));
    waiter.m_queued = false;
    --m_waiting;
    // It may have been the one that the others waited behind.
    grant();
    return false;
}

void DataBufferBudget::force(Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    take(account, bytes);
}

void DataBufferBudget::release(Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    account.held -= bytes;
    m_held -= bytes;
    grant();
}

// Waiters that their own session's bound holds back wait for that session's buffers; they never
// keep other sessions waiting.
DataBufferBudget::Waiter* DataBufferBudget::next() const
{
    Waiter* best = nullptr;
    uint64_t sessionBound = m_sessionBound.load();
    for (Waiter* waiter : m_line) {
        uint64_t held = waiter->m_account->held.load();
        if (!within(held, waiter->m_bytes, sessionBound))
            continue;
        if (!best) {
            best = waiter;
            continue;
        }
        uint64_t bestHeld = best->m_account->held.load();
        if (held < bestHeld || (held == bestHeld && waiter->m_turn < best->m_turn))
            best = waiter;
    }
    return best;
}

// A newcomer goes before the line only when its session holds less than the one served next.
bool DataBufferBudget::comesFirst(const Account& account) const
{
    if (m_line.empty())
        return true;
    const Waiter* first = next();
    return !first || account.held.load() < first->m_account->held.load();
}

void DataBufferBudget::grant()
{
    while (!m_line.empty()) {
        Waiter* waiter = next();
        if (!waiter || !within(m_held.load(), waiter->m_bytes, m_serviceBound.load()))
            return;
        m_line.erase(std::find(m_line.begin(), m_line.end(), waiter));
        waiter->m_queued = false;
        --m_waiting;
        take(*waiter->m_account, waiter->m_bytes);
        waiter->granted();
    }
}
