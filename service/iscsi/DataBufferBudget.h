#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// The bytes of SCSI data buffers that sessions hold, bounded for each session and for the
// service: a command above a bound waits until enough is given back, so a peer that stops
// reading cannot make the service hold more. The last part of the service's bound is kept for
// sessions that hold nothing, so sessions that stall on the bound never stop another session's
// next command; a connection whose peer reads nothing ends at its send stall time-out and gives
// its buffers back.
class DataBufferBudget {
public:
    // What one session holds.
    struct Account {
        std::atomic<uint64_t> held{0};
    };

    // A command's buffer for which a session's window is sized: the usual largest transfer.
    static constexpr uint64_t WindowCommandBytes = uint64_t(1) << 20;
    // A session at the default window of 64 with 1 MiB transfers never waits for its own bound.
    static constexpr uint64_t DefaultSessionBound = 64 * WindowCommandBytes;
    static constexpr uint64_t MaxServiceBound = uint64_t(1) << 30;
    static constexpr uint64_t MinServiceBound = uint64_t(64) << 20;
    static constexpr uint32_t WaitSliceMs = 50;

    DataBufferBudget();

    void setBounds(uint64_t session, uint64_t service);
    // A session's bound that holds a window of that many commands of the usual largest transfer.
    void fitWindow(int window);
    uint64_t sessionBound() const { return m_sessionBound.load(); }
    uint64_t serviceBound() const { return m_serviceBound.load(); }
    // Room that only a session holding nothing may take: one session's bound, at most a quarter
    // of the service's.
    uint64_t reserve() const;
    // Takes the bytes when they fit; a session that holds nothing is held only to the service's
    // bound, and only it may take the reserve.
    bool tryAcquire(Account& account, uint64_t bytes);
    // Waits until the bytes fit or ended() says the waiter's connection ends, then takes them.
    // The waiter checks ended() every slice too: nothing else may tell it of the peer's close.
    void acquire(Account& account, uint64_t bytes, const std::function<bool()>& ended);
    // Takes the bytes without waiting.
    void take(Account& account, uint64_t bytes);
    void release(Account& account, uint64_t bytes);
    // Lets waiters see that their connection stops.
    void wakeAll();
    uint64_t held() const { return m_held.load(); }
    int waiters() const { return m_waiters.load(); }

private:
    // The counts change without the lock, which only waiters and their wake-ups take.
    static bool addWithin(std::atomic<uint64_t>& counter, uint64_t bytes, uint64_t bound);
    void wakeWaiters();

    std::mutex m_lock;
    std::condition_variable m_room;
    std::atomic<uint64_t> m_held{0};
    std::atomic<int> m_waiters{0};
    std::atomic<uint64_t> m_sessionBound{DefaultSessionBound};
    std::atomic<uint64_t> m_serviceBound;
};
