#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

// One worker thread of a window at a time. The owner's end waits for the worker and meanwhile
// drops the private messages queued for the window, which also releases a worker that waits in
// SendMessage: a worker never outlives the window it writes into.
class CWorkerThread {
public:
    explicit CWorkerThread(QObject* window);
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // The previous worker must have done its work: it is waited for.
    void Start(std::function<void()> work);

private:
    void WaitForEnd();

    QObject* m_window;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_running = false;
};
