#include "OrderedWorker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct OrderedWorker::Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool closing = false;

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return !jobs.empty() || closing; });
            if (jobs.empty())
                return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            guard.unlock();
            job();
            job = nullptr;
            guard.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

OrderedWorker::OrderedWorker() : m_queue(std::make_shared<Queue>())
{
    std::thread([queue = m_queue] { queue->run(); }).detach();
}

OrderedWorker::~OrderedWorker()
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    m_queue->closing = true;
    m_queue->changed.notify_all();
}

void OrderedWorker::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    m_queue->jobs.push_back(std::move(job));
    m_queue->changed.notify_all();
}

bool OrderedWorker::drain(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_queue->lock);
    return m_queue->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                     [this] { return m_queue->jobs.empty() && !m_queue->busy; });
}
