#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

namespace {

const QByteArray WakeRequest = "wake\n";
const QByteArray WakeAnswer = "done\n";
constexpr int RetryPauseMs = 50;

}

SingleInstance::SingleInstance(const QString& folder, const QString& name)
    : m_socketPath(folder + "/" + name), m_lock(m_socketPath + ".lock")
{
    // A live holder keeps its lock however long it runs.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    m_server.reset();
    if (m_lock.isLocked())
        QLocalServer::removeServer(m_socketPath);
}

bool SingleInstance::Claim(WakeHandler handler)
{
    QDir().mkpath(QFileInfo(m_socketPath).path());
    // Held by a live instance: this one is a later one. A lock that cannot be made at all (no
    // folder, no right to it) does not keep the program from running.
    if (!m_lock.tryLock(0))
        return m_lock.error() != QLockFile::LockFailedError;
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::Answer);
    m_handler = std::move(handler);
    return m_server->listen(m_socketPath);
}

void SingleInstance::Answer()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine();
            if (line == WakeRequest && m_handler)
                m_handler();
            socket->write(WakeAnswer);
            socket->flush();
        });
    }
}

// The first instance may hold the lock a moment before it listens: connecting is retried until
// the deadline.
bool SingleInstance::WakeFirst(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    while (true) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(RetryPauseMs);
    }
    socket.write(WakeRequest);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
        return false;
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.readLine() == WakeAnswer;
}
