#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The bytes of SCSI data buffers that sessions hold, bounded for each session and for the
// service. Nothing is set aside for a window: a command takes its buffer only when its data is
// to move, so an idle session holds nothing. A command that finds no room waits in line without
// holding a thread; the waiter whose session holds least is served first, so a session that
// holds nothing gets the next buffer given back.
class DataBufferBudget {
public:
    // What one session holds.
    struct Account {
        std::atomic<uint64_t> held{0};
    };

    // One command's place in line. granted() runs under the budget's lock once the bytes are
    // taken for it: it may only note that and wake the thread that goes on with the command.
    class Waiter {
    public:
        virtual void granted() = 0;

    protected:
        ~Waiter() = default;

    private:
        friend class DataBufferBudget;
        Account* m_account = nullptr;
        uint64_t m_bytes = 0;
        uint64_t m_turn = 0;
        bool m_queued = false;
    };

    // A command's buffer for which a session's bound is sized: the usual largest transfer.
    static constexpr uint64_t WindowCommandBytes = uint64_t(1) << 20;
    // A session at the default window of 64 with 1 MiB transfers never waits for its own bound.
    static constexpr uint64_t DefaultSessionBound = 64 * WindowCommandBytes;
    static constexpr uint64_t MaxServiceBound = uint64_t(1) << 30;
    static constexpr uint64_t MinServiceBound = uint64_t(64) << 20;

    DataBufferBudget();

    void setBounds(uint64_t session, uint64_t service);
    // A session's bound that holds a window of that many commands of the usual largest transfer.
    void fitWindow(int window);
    uint64_t sessionBound() const { return m_sessionBound.load(); }
    uint64_t serviceBound() const { return m_serviceBound.load(); }

    // Takes the bytes when they fit and no waiter comes first.
    bool tryTake(Account& account, uint64_t bytes);
    // Takes the bytes as tryTake does, else queues the waiter; true when they were taken now.
    bool takeOrWait(Waiter& waiter, Account& account, uint64_t bytes);
    // Leaves the line; true when the bytes were granted meanwhile, which the caller then holds.
    bool leave(Waiter& waiter);
    // Takes the bytes whatever the bounds: only for data already on its way, which is bounded
    // by what the peer may send unasked.
    void force(Account& account, uint64_t bytes);
    void release(Account& account, uint64_t bytes);

    uint64_t held() const { return m_held.load(); }
    int waiters() const { return m_waiting.load(); }

private:
    bool fits(const Account& account, uint64_t bytes) const;
    void take(Account& account, uint64_t bytes);
    // The waiter served next among those the session's bound lets through; null when none.
    Waiter* next() const;
    bool comesFirst(const Account& account) const;
    void grant();

    std::mutex m_lock;
    std::vector<Waiter*> m_line;
    uint64_t m_turns = 0;
    std::atomic<uint64_t> m_held{0};
    std::atomic<int> m_waiting{0};
    std::atomic<uint64_t> m_sessionBound{DefaultSessionBound};
    std::atomic<uint64_t> m_serviceBound;
};
