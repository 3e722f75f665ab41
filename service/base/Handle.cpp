#include "Handle.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "LogMessage.h"
#include "Parse.h"

namespace {

bool readCounter(int fd)
{
    uint64_t value;
    return ::read(fd, &value, sizeof value) == sizeof value;
}

}

namespace {

int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}

int64_t monotonicMs()
{
    return monotonicNs() / 1000000;
}

void Handle::reset(int fd)
{
    int old = m_fd.exchange(fd);
    if (old >= 0)
        ::close(old);
}

short Waitable::pollEvents() const
{
    return POLLIN;
}

namespace {

// Whether an object from `first` on is known to be signalled.
bool anyKnownSignalled(Waitable* const* objects, int first, int count)
{
    for (int i = first; i < count; ++i)
        if (objects[i]->knownState() > 0)
            return true;
    return false;
}

}

namespace {

// The first object that is known to be signalled and taken, before any object whose descriptor
// must be asked; -1 if none.
int signalledFromMemory(Waitable* const* objects, int count)
{
    for (int i = 0; i < count; ++i) {
        int known = objects[i]->knownState();
        if (known < 0)
            return -1;
        if (known > 0 && objects[i]->tryAcquire())
            return i;
    }
    return -1;
}

}

int waitAny(Waitable* const* objects, int count, uint32_t timeoutMs)
{
    if (count <= 0 || count > 64)
        return WaitFailed;
    // A wait that the first objects answer from memory needs no descriptors.
    int first = signalledFromMemory(objects, count);
    if (first >= 0)
        return first;
    pollfd fds[64];
    int64_t deadline = timeoutMs == Infinite ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        // Objects that know their state answer without a system call, as long as no object
        // before them needs its descriptor asked.
        int unknown = count;
        for (int i = 0; i < count; ++i) {
            int known = objects[i]->knownState();
            if (known < 0) {
                unknown = i;
                break;
            }
            if (known > 0 && objects[i]->tryAcquire())
                return i;
        }
        int wait = -1;
        if (unknown < count && anyKnownSignalled(objects, unknown, count)) {
            wait = 0;
        } else if (timeoutMs != Infinite) {
            int64_t left = deadline - monotonicMs();
            wait = left > 0 ? int(left) : 0;
        }
        // An object may hold its descriptor only while it is waited for: asked after beginWait.
        bool usable = true;
        for (int i = 0; i < count; ++i) {
            objects[i]->beginWait();
            fds[i] = {objects[i]->waitFd(), objects[i]->pollEvents(), 0};
            usable = usable && fds[i].fd >= 0;
        }
        int ready = usable ? ::poll(fds, nfds_t(count), wait) : -1;
        for (int i = 0; i < count; ++i)
            objects[i]->endWait();
        if (!usable || (ready < 0 && errno != EINTR))
            return WaitFailed;
        // Another waiter may take the signal between poll and tryAcquire: then poll again.
        for (int i = 0; i < count; ++i)
            if ((fds[i].revents || objects[i]->knownState() > 0) && objects[i]->tryAcquire())
                return i;
        if (timeoutMs != Infinite && deadline - monotonicMs() <= 0)
            return WaitTimeout;
    }
}

// A lazy event makes its descriptor only for the time someone waits on it: one that is rarely
// waited for holds none.
Event::Event(bool manualReset, bool initialState, EventPolling polling)
    : m_handle(manualReset && polling == EventPolling::WaitAnyOnly ? -1
                                                                     : eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_manualReset(manualReset),
      m_lazy(manualReset && polling == EventPolling::WaitAnyOnly),
      m_signalled(initialState),
      m_armed(initialState && !m_lazy)
{
}

// A manual-reset event's descriptor already polls readable while it is set, so only a change
// of state touches it; a lazy one's only while someone waits.
// The state is looked at before the lock too: outside the lock the descriptor is in step with it.
void Event::set()
{
    uint64_t one = 1;
    if (m_manualReset && m_signalled.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_manualReset && m_signalled.load(std::memory_order_relaxed))
        return;
    m_signalled.store(true, std::memory_order_release);
    if ((m_lazy && !m_waiters) || !m_handle.isOk())
        return;
    (void)!::write(m_handle.fd(), &one, sizeof one);
    m_armed = true;
}

void Event::reset()
{
    if (m_manualReset && !m_signalled.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_manualReset && !m_signalled.load(std::memory_order_relaxed))
        return;
    m_signalled.store(false, std::memory_order_release);
    if ((m_lazy && !m_armed) || !m_handle.isOk())
        return;
    readCounter(m_handle.fd());
    m_armed = false;
}

void Event::beginWait()
{
    if (!m_lazy)
        return;
    uint64_t one = 1;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_waiters++ == 0)
        m_handle.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (m_handle.isOk() && m_signalled.load(std::memory_order_relaxed) && !m_armed &&
        ::write(m_handle.fd(), &one, sizeof one) == sizeof one)
        m_armed = true;
}

void Event::endWait()
{
    if (!m_lazy)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_waiters > 0)
        return;
    m_handle.close();
    m_armed = false;
}

bool Event::tryAcquire()
{
    if (m_manualReset)
        return m_signalled.load(std::memory_order_acquire);
    return readCounter(m_handle.fd());
}

int Event::knownState() const
{
    if (!m_manualReset)
        return -1;
    return m_signalled.load(std::memory_order_acquire) ? 1 : 0;
}

Semaphore::Semaphore(int initial, int maximum)
    : m_handle(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_count(0), m_maximum(maximum)
{
    if (initial > 0)
        release(initial);
}

bool Semaphore::release(int count)
{
    if (!m_handle.isOk()) {
        LOG_ALWAYS(LogDebug, "Release Semaphore called for invalid handle!");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (count <= 0 || m_count + count > m_maximum)
            return false;
        m_count += count;
        if (m_waiters)
            arm();
    }
    wakeSleeper();
    return true;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

// A sleeper counts itself before it reads the word, a release changes the word before it
// reads the sleepers: either the sleeper sees the change or the release sees the sleeper.
void Semaphore::wakeSleeper()
{
    ++m_releases;
    if (m_sleepers.load())
        syscall(SYS_futex, &m_releases, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int Semaphore::wait(uint32_t timeoutMs)
{
    int64_t deadline = timeoutMs == Infinite ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        ++m_sleepers;
        uint32_t seen = m_releases.load();
        bool taken = tryAcquire();
        int64_t left = timeoutMs == Infinite ? 1 : deadline - monotonicMs();
        if (!taken && left > 0) {
            timespec relative{time_t(left / 1000), long(left % 1000) * 1000000};
            syscall(SYS_futex, &m_releases, FUTEX_WAIT_PRIVATE, seen, timeoutMs == Infinite ? nullptr : &relative,
                    nullptr, 0);
        }
        --m_sleepers;
        if (taken)
            return 0;
        if (left <= 0)
            return WaitTimeout;
    }
}

namespace {

constexpr unsigned YieldTurns = 32;

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}

bool Semaphore::spinFor(uint32_t spinUs) const
{
    int64_t until = monotonicNs() + int64_t(spinUs) * 1000;
    for (unsigned turn = 1; m_count.load(std::memory_order_acquire) == 0; ++turn) {
        if (monotonicNs() >= until)
            return false;
        // A thread woken onto this CPU (a send thread with a large response) waits a few
        // turns at most.
        if (turn % YieldTurns == 0)
            sched_yield();
        else
            cpuRelax();
    }
    return true;
}

bool Semaphore::tryAcquire()
{
    if (m_count.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_count == 0)
        return false;
    if (--m_count == 0 && m_armed) {
        readCounter(m_handle.fd());
        m_armed = false;
    }
    return true;
}

void Semaphore::beginWait()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_waiters;
    if (m_count > 0)
        arm();
}

void Semaphore::endWait()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    --m_waiters;
}

void Semaphore::arm()
{
    uint64_t one = 1;
    if (!m_armed && ::write(m_handle.fd(), &one, sizeof one) == sizeof one)
        m_armed = true;
}

WaitableTimer::WaitableTimer(bool manualReset)
    : m_handle(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), m_manualReset(manualReset)
{
}

bool WaitableTimer::set(uint32_t dueMs, uint32_t periodMs)
{
    m_signalled = false;
    itimerspec spec{};
    // A zero due time would disarm the timer; it means "now".
    uint32_t due = dueMs ? dueMs : 1;
    spec.it_value = {time_t(due / 1000), long(due % 1000) * 1000000};
    spec.it_interval = {time_t(periodMs / 1000), long(periodMs % 1000) * 1000000};
    return timerfd_settime(m_handle.fd(), 0, &spec, nullptr) == 0;
}

bool WaitableTimer::cancel()
{
    m_signalled = false;
    itimerspec spec{};
    // Setting a timerfd also drops the expirations it counted, so there is nothing to read.
    return timerfd_settime(m_handle.fd(), 0, &spec, nullptr) == 0;
}

bool WaitableTimer::tryAcquire()
{
    if (m_manualReset && m_signalled)
        return true;
    if (!readCounter(m_handle.fd()))
        return false;
    if (m_manualReset)
        m_signalled = true;
    return true;
}

struct Thread::State {
    ThreadStart start = nullptr;
    void* parameter = nullptr;
    std::mutex mutex;
    std::condition_variable started;
    uint32_t tid = 0;
    std::atomic<uint32_t> exitCode{0};
    std::atomic<bool> running{true};
    Event done{true, false};

    static void* run(void* raw)
    {
        // The thread holds its own reference, so owners may let go before it ends.
        std::shared_ptr<State> self(*static_cast<std::shared_ptr<State>*>(raw));
        delete static_cast<std::shared_ptr<State>*>(raw);
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->tid = uint32_t(gettid());
        }
        self->started.notify_all();
        self->exitCode = self->start(self->parameter);
        self->running = false;
        self->done.set();
        return nullptr;
    }
};

Thread::Thread(size_t stackSize, ThreadStart start, void* parameter)
{
    this->start(stackSize, start, parameter);
}

bool Thread::start(size_t stackSize, ThreadStart start, void* parameter)
{
    auto state = std::make_shared<State>();
    state->start = start;
    state->parameter = parameter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize)
        pthread_attr_setstacksize(&attr, stackSize < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : stackSize);
    auto* handOver = new std::shared_ptr<State>(state);
    pthread_t id;
    int error = pthread_create(&id, &attr, &State::run, handOver);
    pthread_attr_destroy(&attr);
    if (error) {
        delete handOver;
        LOG_ALWAYS(LogDebug, "'CreateThread' failed: %s.", systemErrorText(error).data());
        m_state.reset();
        return false;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->started.wait(lock, [&] { return state->tid != 0; });
    m_state = std::move(state);
    return true;
}

uint32_t Thread::threadId() const
{
    return m_state ? m_state->tid : 0;
}

bool Thread::isRunning() const
{
    return m_state && m_state->running;
}

uint32_t Thread::exitCode() const
{
    return m_state ? m_state->exitCode.load() : 0;
}

int Thread::waitFd() const
{
    return m_state ? m_state->done.waitFd() : -1;
}

bool Thread::tryAcquire()
{
    return m_state && m_state->done.tryAcquire();
}

int Thread::knownState() const
{
    return m_state ? m_state->done.knownState() : -1;
}

CountedEvent::CountedEvent(int initial)
{
    add(initial);
}

void CountedEvent::add(int delta)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_count += delta;
    if (m_count < 0)
        m_event.reset();
    else
        m_event.set();
}

int CountedEvent::count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}
