#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// One instance per user: the first holds a lock file and listens on a local socket beside it;
// a later one finds the lock taken, wakes the first over the socket and ends. The lock, not the
// socket, decides who is first, so a socket left by a crashed instance or two starts at once
// cannot make two first instances; a lock left by a dead process counts as free.
class SingleInstance : public QObject {
public:
    using WakeHandler = std::function<void()>;

    // name: the socket's file name inside folder (a per-user runtime folder).
    SingleInstance(const QString& folder, const QString& name);
    ~SingleInstance() override;

    // true: this is the first instance, now listening (wake calls the handler), or no lock can be
    // made at all and the program runs unguarded.
    bool Claim(WakeHandler handler);
    // For a later instance: wakes the first and waits until it has handled the wake-up, at most
    // timeoutMs; false when it did not answer in time.
    bool WakeFirst(int timeoutMs);

    QString SocketPath() const { return m_socketPath; }

private:
    void Answer();

    QString m_socketPath;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
    WakeHandler m_handler;
};
