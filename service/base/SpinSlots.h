#pragma once
#include <atomic>

// How many threads may spin at once. A spin pays only while the threads that bring the work
// keep CPUs of their own, so only a few spin and the rest sleep at once.
class SpinSlots {
public:
    explicit SpinSlots(int slots) : m_free(slots > 0 ? slots : 0) {}
    SpinSlots(const SpinSlots&) = delete;
    SpinSlots& operator=(const SpinSlots&) = delete;

    bool take();
    void give() { m_free.fetch_add(1, std::memory_order_release); }
    int free() const { return m_free.load(std::memory_order_relaxed); }

private:
    std::atomic<int> m_free;
};

// One slot, when one is free, for the scope.
class SpinSlot {
public:
    explicit SpinSlot(SpinSlots& slots) : m_slots(slots), m_taken(slots.take()) {}
    ~SpinSlot()
    {
        if (m_taken)
            m_slots.give();
    }
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;

    bool taken() const { return m_taken; }

private:
    SpinSlots& m_slots;
    bool m_taken;
};
