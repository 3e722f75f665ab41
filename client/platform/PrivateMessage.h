#pragma once

#include <QEvent>
#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// A window's private message, sent from any thread. A sender that waits is released when the
// message has been handled, or when it is dropped with its target.
class CPrivateMessageEvent : public QEvent {
public:
    static const QEvent::Type Type;

    class HandOver {
    public:
        void Done();
        void Wait();

    private:
        std::mutex m_lock;
        std::condition_variable m_done;
        bool m_finished = false;
    };

    CPrivateMessageEvent(unsigned message, std::shared_ptr<HandOver> handOver);
    ~CPrivateMessageEvent() override;

    unsigned Message() const { return m_message; }

private:
    unsigned m_message;
    std::shared_ptr<HandOver> m_handOver;
};

// Queues the message and returns at once.
void SendNotifyMessage(QObject* target, unsigned message);
// Returns once the target's thread has handled the message; on that thread it is handled at once.
void SendMessage(QObject* target, unsigned message);
// For event(): hands a private message to the handler and says whether the event was one.
bool DispatchPrivateMessage(QEvent* event, const std::function<void(unsigned)>& handler);
