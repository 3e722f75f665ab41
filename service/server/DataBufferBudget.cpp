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

bool DataBufferBudget::fits(const Account& account, uint64_t bytes) const
{
    if (account.held == 0)
        return true;
    return account.held + bytes <= m_sessionBound.load() && m_held + bytes <= m_serviceBound.load();
}

bool DataBufferBudget::tryAcquire(Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!fits(account, bytes))
        return false;
    account.held += bytes;
    m_held += bytes;
    return true;
}

void DataBufferBudget::acquire(Account& account, uint64_t bytes, const std::function<bool()>& ended)
{
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiters;
    while (!fits(account, bytes) && !ended())
        m_room.wait_for(lock, std::chrono::milliseconds(WaitSliceMs));
    --m_waiters;
    account.held += bytes;
    m_held += bytes;
}

void DataBufferBudget::take(Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    account.held += bytes;
    m_held += bytes;
}

void DataBufferBudget::release(Account& account, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    account.held -= bytes;
    m_held -= bytes;
    if (m_waiters)
        m_room.notify_all();
}

void DataBufferBudget::wakeAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_waiters)
        m_room.notify_all();
}

uint64_t DataBufferBudget::held()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

int DataBufferBudget::waiters()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiters;
}
