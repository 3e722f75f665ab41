#include "ChannelWorker.h"

#include <atomic>

#include "LogMessage.h"

// What the worker thread and the channel share; the thread keeps it alive while it runs.
struct ChannelWorker::Shared {
    explicit Shared(std::unique_ptr<NotifySink> sink) : sink(std::move(sink)) {}

    std::unique_ptr<NotifySink> sink;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<NotifyMessage> queue;
    bool closing = false;
    std::atomic<bool> stopped{false};
    // Readable once the worker must give up, which ends any wait of the sink.
    Event stop{true, false};

    // The next message, or false once closing and drained or stopped.
    bool next(NotifyMessage& message)
    {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [this] { return !queue.empty() || closing || stopped; });
        if (stopped || queue.empty())
            return false;
        message = std::move(queue.front());
        queue.pop_front();
        return true;
    }
};

std::unique_ptr<ChannelWorker> ChannelWorker::start(std::unique_ptr<NotifySink> sink)
{
    auto shared = std::make_shared<Shared>(std::move(sink));
    std::unique_ptr<ChannelWorker> worker(new ChannelWorker(shared));
    auto* handOver = new std::shared_ptr<Shared>(shared);
    if (!worker->m_thread.start(0, &ChannelWorker::run, handOver)) {
        delete handOver;
        return nullptr;
    }
    return worker;
}

ChannelWorker::~ChannelWorker()
{
    close();
}

uint32_t ChannelWorker::run(void* parameter)
{
    std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(parameter);
    delete static_cast<std::shared_ptr<Shared>*>(parameter);
    int stopFd = shared->stop.waitFd();
    shared->sink->begin(stopFd);
    NotifyMessage message("", "");
    while (shared->next(message))
        shared->sink->deliver(message, stopFd);
    shared->sink->end(stopFd);
    return 0;
}

int ChannelWorker::send(NotifyMessage message)
{
    std::lock_guard<std::mutex> guard(m_shared->lock);
    if (m_shared->closing || m_shared->queue.size() >= QueueLimit)
        return 1;
    m_shared->queue.push_back(std::move(message));
    m_shared->wake.notify_one();
    return 0;
}

int ChannelWorker::close()
{
    if (m_closed)
        return 0;
    m_closed = true;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->closing = true;
        m_shared->wake.notify_one();
    }
    if (waitOne(m_thread, DrainMs) == 0)
        return 0;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->stopped = true;
        m_shared->wake.notify_one();
    }
    m_shared->stop.set();
    if (waitOne(m_thread, StopMs) == 0)
        return 1;
    // Only a name look-up can hold it now; it owns what it uses and ends on its own.
    LOG_ALWAYS(LogNtfy, "*ERROR* Notification worker %u did not stop; left to end alone.", m_thread.threadId());
    m_thread.abandon();
    return 1;
}
