#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// The bytes of SCSI data buffers that sessions may hold, bounded for the service. A session's
// command window is backed by credit set aside for it from the service's bound: room for the
// device's largest transfer in each CmdSN it offers and not yet received, and for the buffer of
// each command received. So a command inside the window it was offered always finds its
// buffer, whatever other sessions hold. Each session's credit is bounded by its share of the
// bound; the last part of the bound gives every session the credit of its first commands and
// some of a share, so sessions that came first, or read slowly, never shrink a later session
// to nothing. Immediate commands lie outside any window: their buffers come from what credit
// leaves, up to a session's bound, and wait for room. Credit is set aside, not used: where
// sessions idle behind their windows hold it all, a session that credit cannot back takes its
// one command's buffer on a small overdraft, while the buffers in use leave room for it.
class DataBufferBudget {
public:
    // Where a buffer outside the credit came from.
    enum class Hold { None, Bound, Overdraft };

    // What one session holds. Its credit goes back to the service when it ends.
    class Account {
    public:
        Account() = default;
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        uint64_t admitted() const { return m_admitted.load(); }

    private:
        friend class DataBufferBudget;
        DataBufferBudget* m_budget = nullptr;
        // The room a CmdSN of the window is backed with: the device's largest transfer.
        uint64_t m_slot = 0;
        std::atomic<uint64_t> m_credit{0};
        // Of the credit: the buffers of the commands received in the window.
        std::atomic<uint64_t> m_admitted{0};
        // Outside the credit: the buffers of immediate commands.
        std::atomic<uint64_t> m_loose{0};
    };

    // A command's buffer for which a session's bound is sized: the usual largest transfer.
    static constexpr uint64_t WindowCommandBytes = uint64_t(1) << 20;
    // A session at the default window of 64 with 1 MiB transfers never waits for its own bound.
    static constexpr uint64_t DefaultSessionBound = 64 * WindowCommandBytes;
    static constexpr uint64_t MaxServiceBound = uint64_t(1) << 30;
    static constexpr uint64_t MinServiceBound = uint64_t(64) << 20;
    static constexpr uint32_t WaitSliceMs = 50;
    // The commands that every session's credit holds when there is room for them.
    static constexpr uint64_t FirstCommands = 2;

    DataBufferBudget();

    void setBounds(uint64_t session, uint64_t service);
    // A session's bound that holds a window of that many commands of the usual largest transfer.
    void fitWindow(int window);
    uint64_t sessionBound() const { return m_sessionBound.load(); }
    uint64_t serviceBound() const { return m_serviceBound.load(); }
    // The last part of the service's bound, which credit beyond a session's first command
    // takes only in small shares.
    uint64_t reserve() const { return m_serviceBound.load() / 4; }

    // Starts the session's credit, with room for its first commands of `slotBytes` when there is
    // any.
    void open(Account& account, uint64_t slotBytes);
    // Brings the credit as near to `wanted` as the session's share and the room allow, never
    // below `promised` (what its offered window is backed with). Gives the credit.
    uint64_t fitCredit(Account& account, uint64_t promised, uint64_t wanted);
    // Counts a received command's buffer against the credit; false when the credit has no room
    // for it (a window of one command offered without credit).
    bool admit(Account& account, uint64_t bytes);
    void giveBack(Account& account, uint64_t bytes);

    // Buffers outside the credit. Takes the bytes when they fit; a session that holds nothing
    // leaves half the reserve, others all of it. None when they do not fit.
    Hold tryAcquire(Account& account, uint64_t bytes);
    // Waits until the bytes fit or ended() says the waiter's connection ends, then takes them.
    // The waiter checks ended() every slice too: nothing else may tell it of the peer's close.
    Hold acquire(Account& account, uint64_t bytes, const std::function<bool()>& ended);
    // Takes the bytes without waiting.
    void take(Account& account, uint64_t bytes);
    void release(Account& account, uint64_t bytes, Hold hold);
    // Lets waiters see that their connection stops.
    void wakeAll();
    // Credit and buffers outside it, of all sessions.
    uint64_t held() const { return m_held.load(); }
    // Buffers in use: those of commands in the credit, outside it and on the overdraft.
    uint64_t used() const { return m_used.load(); }
    int waiters() const { return m_waiters.load(); }

private:
    // The counts change without the lock, which only waiters and their wake-ups take.
    static bool addWithin(std::atomic<uint64_t>& counter, uint64_t bytes, uint64_t bound);
    // The most credit the account may reach now, from what the service holds.
    uint64_t creditRoom(const Account& account, uint64_t goal, uint64_t held) const;
    void close(Account& account);
    void wakeWaiters();
    bool overdraw(Account& account, uint64_t bytes);

    std::mutex m_lock;
    std::condition_variable m_room;
    // Serializes the changes of credit, which look at the number of sessions.
    std::mutex m_creditLock;
    std::atomic<uint64_t> m_held{0};
    std::atomic<uint64_t> m_used{0};
    std::atomic<uint64_t> m_overdraft{0};
    std::atomic<int> m_waiters{0};
    std::atomic<int> m_sessions{0};
    std::atomic<uint64_t> m_sessionBound{DefaultSessionBound};
    std::atomic<uint64_t> m_serviceBound;
};
