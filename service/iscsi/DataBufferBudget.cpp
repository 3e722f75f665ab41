#include "DataBufferBudget.h"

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

uint64_t DataBufferBudget::reserve() const
{
    uint64_t quarter = m_serviceBound.load() / 4;
    uint64_t session = m_sessionBound.load();
    return session < quarter ? session : quarter;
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

bool DataBufferBudget::tryAcquire(Account& account, uint64_t bytes)
{
    // A session's first buffer passes its own bound, which a command larger than it would never
    // fit, and may take the reserve; the service's bound holds for every buffer.
    bool first = account.held.load() == 0;
    uint64_t sessionBound = first ? UINT64_MAX : m_sessionBound.load();
    if (!addWithin(account.held, bytes, sessionBound))
        return false;
    uint64_t serviceBound = m_serviceBound.load();
    if (addWithin(m_held, bytes, first ? serviceBound : serviceBound - reserve()))
        return true;
    account.held -= bytes;
    return false;
}

// The waiter counts itself before it looks at the counts, and a release looks at the waiters
// after it changed them, so one of the two sees the other.
void DataBufferBudget::acquire(Account& account, uint64_t bytes, const std::function<bool()>& ended)
{
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiters;
    while (!tryAcquire(account, bytes)) {
        if (ended()) {
            take(account, bytes);
            break;
        }
        m_room.wait_for(lock, std::chrono::milliseconds(WaitSliceMs));
    }
    --m_waiters;
}

void DataBufferBudget::take(Account& account, uint64_t bytes)
{
    account.held += bytes;
    m_held += bytes;
}

void DataBufferBudget::release(Account& account, uint64_t bytes)
{
    account.held -= bytes;
    m_held -= bytes;
    if (m_waiters.load())
        wakeWaiters();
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
