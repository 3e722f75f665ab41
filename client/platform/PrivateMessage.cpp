#include "PrivateMessage.h"

#include <QCoreApplication>
#include <QThread>

const QEvent::Type CPrivateMessageEvent::Type = static_cast<QEvent::Type>(QEvent::registerEventType());

void CPrivateMessageEvent::HandOver::Done()
{
    std::lock_guard guard(m_lock);
    m_finished = true;
    m_done.notify_all();
}

void CPrivateMessageEvent::HandOver::Wait()
{
    std::unique_lock guard(m_lock);
    m_done.wait(guard, [this] { return m_finished; });
}

CPrivateMessageEvent::CPrivateMessageEvent(unsigned message, std::shared_ptr<HandOver> handOver)
    : QEvent(Type), m_message(message), m_handOver(std::move(handOver))
{
}

CPrivateMessageEvent::~CPrivateMessageEvent()
{
    if (m_handOver)
        m_handOver->Done();
}

void SendNotifyMessage(QObject* target, unsigned message)
{
    QCoreApplication::postEvent(target, new CPrivateMessageEvent(message, nullptr));
}

void SendMessage(QObject* target, unsigned message)
{
    if (target->thread() == QThread::currentThread()) {
        CPrivateMessageEvent event(message, nullptr);
        QCoreApplication::sendEvent(target, &event);
        return;
    }
    auto handOver = std::make_shared<CPrivateMessageEvent::HandOver>();
    QCoreApplication::postEvent(target, new CPrivateMessageEvent(message, handOver));
    handOver->Wait();
}

bool DispatchPrivateMessage(QEvent* event, const std::function<void(unsigned)>& handler)
{
    if (event->type() != CPrivateMessageEvent::Type)
        return false;
    handler(static_cast<CPrivateMessageEvent*>(event)->Message());
    return true;
}
