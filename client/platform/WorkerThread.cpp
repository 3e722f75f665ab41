#include "WorkerThread.h"

#include "PrivateMessage.h"

#include <QCoreApplication>
#include <chrono>

CWorkerThread::CWorkerThread(QObject* window) : m_window(window)
{
}

CWorkerThread::~CWorkerThread()
{
    WaitForEnd();
}

void CWorkerThread::Start(std::function<void()> work)
{
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard guard(m_lock);
        m_running = true;
    }
    m_thread = std::thread([this, work = std::move(work)] {
        work();
        std::lock_guard guard(m_lock);
        m_running = false;
        m_ended.notify_all();
    });
}

void CWorkerThread::WaitForEnd()
{
    std::unique_lock guard(m_lock);
    while (m_running) {
        guard.unlock();
        QCoreApplication::removePostedEvents(m_window, CPrivateMessageEvent::Type);
        guard.lock();
        m_ended.wait_for(guard, std::chrono::milliseconds(10), [this] { return !m_running; });
    }
    guard.unlock();
    if (m_thread.joinable())
        m_thread.join();
}
