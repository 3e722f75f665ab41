#include "PellanServer.h"

#include "PellanLog.h"
#include "RuntimeFolder.h"
#include "UnixConnect.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace pellan {

namespace {

constexpr auto RequestTimeout = std::chrono::seconds(5);
constexpr auto AnswerTimeout = std::chrono::seconds(5);

bool socketAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One whose queue is full (stopped, or busy) answers too: it is there.
bool someoneAnswers(const std::string& path)
{
    return morvik::connectUnix(path, morvik::Deadline(std::chrono::milliseconds(0))).result
        != morvik::ConnectResult::Absent;
}

}

PellanServer::~PellanServer()
{
    reapWorkers(true);
    if (m_listener.valid())
        ::unlink(m_socketPath.c_str());
}

bool PellanServer::listen(const std::string& folder, const std::string& socketPath)
{
    if (!morvik::makePrivateFolder(folder)) {
        logLine("the folder %s is not a private folder of this user", folder.c_str());
        return false;
    }
    sockaddr_un address;
    if (!socketAddress(socketPath, address)) {
        logLine("the socket path %s is too long", socketPath.c_str());
        return false;
    }
    if (someoneAnswers(socketPath)) {
        logLine("another pellan answers on %s", socketPath.c_str());
        return false;
    }
    ::unlink(socketPath.c_str());
    m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_listener.valid() || ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(m_listener.get(), 16) != 0) {
        logLine("cannot listen on %s: %s", socketPath.c_str(), std::strerror(errno));
        m_listener.reset();
        return false;
    }
    m_socketPath = socketPath;
    logLine("listening on %s", socketPath.c_str());
    return true;
}

void PellanServer::serve(int stopFd)
{
    pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        morvik::FileDescriptor connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid())
            continue;
        reapWorkers(false);
        if (!peerIsOwner(connection.get()))
            continue;
        auto worker = std::make_unique<Worker>();
        Worker* raw = worker.get();
        worker->thread = std::thread([this, raw, fd = connection.release()] {
            answer(morvik::FileDescriptor(fd));
            raw->finished = true;
        });
        m_workers.push_back(std::move(worker));
    }
}

// The library's check whether a daemon answers connects and closes without a request.
bool PellanServer::requestWaiting(int fd) const
{
    pollfd p{fd, POLLIN, 0};
    char first = 0;
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(RequestTimeout).count())) > 0
        && ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// A caller that has left closed its end: the request is not started.
bool PellanServer::callerLeft(int fd) const
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool PellanServer::peerIsOwner(int fd) const
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        logLine("refused a connection whose peer is unknown");
        return false;
    }
    if (peer.uid != ::geteuid()) {
        logLine("refused a connection of user %u (pid %d)", peer.uid, peer.pid);
        return false;
    }
    return true;
}

void PellanServer::answer(morvik::FileDescriptor connection)
{
    if (!requestWaiting(connection.get()))
        return;
    std::string body;
    if (!morvik::receiveMessage(connection.get(), body, morvik::Deadline(RequestTimeout))) {
        logLine("a request did not arrive whole");
        return;
    }
    auto request = morvik::decodeRequest(body);
    morvik::PellanResponse response;
    if (!request) {
        logLine("refused a request that does not decode");
        response.result = MORVIK_ERROR_INVALID_ARGUMENT;
        response.status = MORVIK_STATUS_PROTOCOL_ERROR;
    } else if (callerLeft(connection.get())) {
        logLine("refused a request of kind %u: its caller left", static_cast<uint32_t>(request->op));
        return;
    } else {
        response = m_handler.handle(*request);
    }
    if (morvik::sendMessage(connection.get(), morvik::encode(response), morvik::Deadline(AnswerTimeout)))
        return;
    logLine("an answer could not be sent; its caller left");
    if (request)
        m_handler.abandon(*request, response);
}

void PellanServer::reapWorkers(bool all)
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (!all && !(*it)->finished) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = m_workers.erase(it);
    }
}

}
