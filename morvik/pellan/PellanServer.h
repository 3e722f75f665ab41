#pragma once

#include "FileDescriptor.h"
#include "RequestHandler.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace pellan {

// The daemon's Unix socket: requests of this user only, one thread for each connection.
class PellanServer {
public:
    explicit PellanServer(RequestHandler& handler) : m_handler(handler) {}
    ~PellanServer();

    // Binds the socket; false when another daemon answers there or the folder is not private.
    bool listen(const std::string& folder, const std::string& socketPath);
    // Serves until stopFd becomes readable.
    void serve(int stopFd);

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void answer(morvik::FileDescriptor connection);
    bool callerLeft(int fd) const;
    bool peerIsOwner(int fd) const;
    bool requestWaiting(int fd) const;
    void reapWorkers(bool all);

    RequestHandler& m_handler;
    morvik::FileDescriptor m_listener;
    std::string m_socketPath;
    std::list<std::unique_ptr<Worker>> m_workers;
};

}
