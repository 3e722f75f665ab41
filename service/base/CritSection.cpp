#include "CritSection.h"

CritSection::~CritSection()
{
    // Entries the destroying thread still holds are left before the lock goes away.
    while (m_count.fetch_sub(1) - 1 >= 0)
        m_mutex.unlock();
}

void CritSection::enter()
{
    m_mutex.lock();
    m_count.fetch_add(1);
}

bool CritSection::tryEnter()
{
    if (!m_mutex.try_lock())
        return false;
    m_count.fetch_add(1);
    return true;
}

void CritSection::leave()
{
    m_count.fetch_sub(1);
    m_mutex.unlock();
}
