#pragma once
#include <cstdint>
#include <functional>
#include <memory>

// Runs jobs one after another on a thread of its own, in the order they were posted, so a
// caller that holds a lock hands slow work over without waiting for it.
class OrderedWorker {
public:
    OrderedWorker();
    // The thread runs the jobs already posted and then ends by itself; nothing waits for it
    // and nothing kills it.
    ~OrderedWorker();
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;

    void post(std::function<void()> job);
    // Waits until every job posted so far has run; false when timeoutMs passed first.
    bool drain(uint32_t timeoutMs);

    struct Queue;

private:
    std::shared_ptr<Queue> m_queue;
};
