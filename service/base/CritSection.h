#pragma once
#include <atomic>
#include <mutex>

// Recursive lock that counts the entries it holds.
class CritSection {
public:
    CritSection() = default;
    CritSection(const CritSection&) = delete;
    CritSection& operator=(const CritSection&) = delete;
    ~CritSection();

    void enter();
    void leave();
    bool tryEnter();
    int count() const { return m_count.load(std::memory_order_relaxed); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<int> m_count{0};
};

class CritSectionLock {
public:
    explicit CritSectionLock(CritSection& lock) : m_lock(lock) { m_lock.enter(); }
    ~CritSectionLock() { m_lock.leave(); }
    CritSectionLock(const CritSectionLock&) = delete;
    CritSectionLock& operator=(const CritSectionLock&) = delete;

private:
    CritSection& m_lock;
};
