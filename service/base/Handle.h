#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// Owner of one waitable descriptor (eventfd, timerfd); -1 means it holds none.
class Handle {
public:
    Handle() = default;
    explicit Handle(int fd) : m_fd(fd) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    void reset(int fd);
    void close() { reset(-1); }
    bool isOk() const { return m_fd.load() >= 0; }
    int fd() const { return m_fd.load(); }

private:
    std::atomic<int> m_fd{-1};
};

constexpr uint32_t Infinite = 0xFFFFFFFF;
constexpr int WaitTimeout = 258;
constexpr int WaitFailed = -1;

// Something a thread can wait for, alone or together with others.
class Waitable {
public:
    virtual ~Waitable() = default;
    // The descriptor that polls readable while the object may be signalled.
    virtual int waitFd() const = 0;
    // The poll events that mean "may be signalled".
    virtual short pollEvents() const;
    // Takes the signal if it is there: auto-reset objects consume it, manual ones do not.
    virtual bool tryAcquire() = 0;
    // The state when it is known without a system call: 1 signalled, 0 not, -1 unknown.
    virtual int knownState() const { return -1; }
    // Bracket a poll of waitFd(), for objects that keep their descriptor in step only while
    // someone polls it.
    virtual void beginWait() {}
    virtual void endWait() {}
};

// Milliseconds of the monotonic clock.
int64_t monotonicMs();

// Index of the first signalled object, WaitTimeout, or WaitFailed (objects without a handle).
int waitAny(Waitable* const* objects, int count, uint32_t timeoutMs);
inline int waitOne(Waitable& object, uint32_t timeoutMs)
{
    Waitable* one = &object;
    return waitAny(&one, 1, timeoutMs);
}

// Who may poll an event's descriptor: anyone, or only waitAny, which brackets its poll, so
// that a manual-reset event changes state without a system call and holds no descriptor while
// nobody waits.
enum class EventPolling { AnyPoller, WaitAnyOnly };

class Event : public Waitable {
public:
    Event(bool manualReset, bool initialState, EventPolling polling = EventPolling::AnyPoller);

    void set();
    void reset();
    bool isOk() const { return m_lazy || m_handle.isOk(); }
    int waitFd() const override { return m_handle.fd(); }
    bool tryAcquire() override;
    int knownState() const override;
    void beginWait() override;
    void endWait() override;

private:
    Handle m_handle;
    bool m_manualReset;
    // Only for manual-reset events.
    bool m_lazy;
    // A manual-reset event's state; the descriptor only wakes pollers. The lock keeps the
    // two in step, so a poller never sees a readable descriptor of a reset event.
    std::atomic<bool> m_signalled;
    std::mutex m_lock;
    int m_waiters = 0;
    // The descriptor polls readable.
    bool m_armed;
};

// Counting semaphore with a maximum: a release past it fails and is ignored, so with
// maximum 1 any number of wake-ups before the worker runs collapse into one.
// The count lives in memory; the descriptor is made readable only for a waiter in waitAny,
// so a release to a worker that is awake costs no system call.
class Semaphore : public Waitable {
public:
    Semaphore(int initial, int maximum);

    bool release(int count = 1);
    // Waits for the count alone: 0 or WaitTimeout. A futex, not the descriptor, so a release
    // wakes it with one system call and nothing to read back.
    int wait(uint32_t timeoutMs);
    // Spins up to spinUs microseconds until the count is above 0, without taking it: for a
    // waiter whose work comes back sooner than a sleeping thread is woken.
    bool spinFor(uint32_t spinUs) const;
    bool isOk() const { return m_handle.isOk(); }
    int waitFd() const override { return m_handle.fd(); }
    bool tryAcquire() override;
    int knownState() const override { return m_count.load(std::memory_order_acquire) > 0; }
    void beginWait() override;
    void endWait() override;

private:
    void arm();
    void wakeSleeper();

    Handle m_handle;
    std::mutex m_mutex;
    std::atomic<int> m_count;
    // Changes with every release; the futex word of wait().
    std::atomic<uint32_t> m_releases{0};
    std::atomic<int> m_sleepers{0};
    int m_maximum;
    int m_waiters = 0;
    // The descriptor polls readable; only while the count is above 0.
    bool m_armed = false;
};

class WaitableTimer : public Waitable {
public:
    explicit WaitableTimer(bool manualReset);

    // Fires once after dueMs, then every periodMs when periodMs is not 0.
    bool set(uint32_t dueMs, uint32_t periodMs = 0);
    bool cancel();
    bool isOk() const { return m_handle.isOk(); }
    int waitFd() const override { return m_handle.fd(); }
    bool tryAcquire() override;
    int knownState() const override { return m_manualReset && m_signalled ? 1 : -1; }

private:
    Handle m_handle;
    bool m_manualReset;
    std::atomic<bool> m_signalled{false};
};

using ThreadStart = uint32_t (*)(void* parameter);

// A started thread. Copies share the thread; waiting on it waits for its end.
class Thread : public Waitable {
public:
    Thread() = default;
    Thread(size_t stackSize, ThreadStart start, void* parameter);
    Thread(const Thread& other) = default;
    Thread& operator=(const Thread& other) = default;

    bool start(size_t stackSize, ThreadStart start, void* parameter);
    bool isOk() const { return m_state != nullptr; }
    // The kernel thread id, known once the thread runs (start waits for it).
    uint32_t threadId() const;
    bool isRunning() const;
    uint32_t exitCode() const;
    // Lets go of a thread that did not end in time: it is never cancelled.
    void abandon() { m_state.reset(); }

    int waitFd() const override;
    bool tryAcquire() override;
    int knownState() const override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Drain counter: the event is set while count >= 0 and reset while count < 0.
class CountedEvent {
public:
    explicit CountedEvent(int initial);
    CountedEvent(const CountedEvent&) = delete;
    CountedEvent& operator=(const CountedEvent&) = delete;

    void add(int delta);
    int count();
    Event& event() { return m_event; }

private:
    std::mutex m_lock;
    int m_count = 0;
    Event m_event{true, false};
};
