#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>

#include "UniqueFd.h"

// A loopback peer that plays each input back as its byte stream, on a thread that lives for the
// whole run: the first connection of a session gets the whole input and then the end of the
// stream, and what the client sends on it is kept until the client closes; every later connection
// of the session is closed at once, so a client that reconnects fails fast instead of waiting for
// its time-outs.
class PlaybackServer {
public:
    PlaybackServer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!m_stop.isOk() || ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener.get(), 8) != 0 ||
            ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("no loopback listener");
        m_port = ntohs(address.sin_port);
        std::thread([this] { run(); }).detach();
    }

    // Starts a session with this input; the port to connect to.
    uint16_t play(const uint8_t* data, size_t size)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_input.assign(reinterpret_cast<const char*>(data), size);
        m_received.clear();
        m_accepted = false;
        m_closedByClient = false;
        m_state = State::Serving;
        m_wake.notify_all();
        return m_port;
    }

    // Ends the session once the client is done; what the client sent on its first connection.
    const std::string& finish()
    {
        uint64_t one = 1;
        if (::write(m_stop.get(), &one, sizeof one) != sizeof one)
            fail("cannot stop the playback");
        std::unique_lock<std::mutex> guard(m_lock);
        m_wake.wait(guard, [this] { return m_state == State::Idle; });
        if (::read(m_stop.get(), &one, sizeof one) != sizeof one)
            fail("cannot reset the playback");
        if (m_accepted && !m_closedByClient)
            fail("the client left its connection open after it was done");
        return m_received;
    }

private:
    enum class State { Idle, Serving };
    // Far above any client's own step: the client never closed.
    static constexpr int PeerLimitMs = 20000;

    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_wake.wait(guard, [this] { return m_state == State::Serving; });
            }
            serve();
            std::lock_guard<std::mutex> guard(m_lock);
            m_state = State::Idle;
            m_wake.notify_all();
        }
    }

    // The next connection, or none once the session is stopped. The client is done by then, so
    // its connections are all queued: they are closed, and the next session starts clean.
    UniqueFd accept()
    {
        for (;;) {
            pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                fail("poll failed");
            if (fds[1].revents) {
                while (UniqueFd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).isOk()) {
                }
                return UniqueFd();
            }
            UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.isOk())
                return connection;
        }
    }

    void serve()
    {
        UniqueFd first = accept();
        if (!first.isOk())
            return;
        m_accepted = true;
        send(first.get());
        receiveUntilClosed(first.get());
        first.reset();
        while (accept().isOk()) {
        }
    }

    // A client that stops reading and closes ends the send with a reset.
    void send(int s)
    {
        for (size_t done = 0; done < m_input.size();) {
            ssize_t sent = ::send(s, m_input.data() + done, m_input.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break;
            done += size_t(sent);
        }
        ::shutdown(s, SHUT_WR);
    }

    void receiveUntilClosed(int s)
    {
        char buffer[4096];
        for (;;) {
            pollfd one{s, POLLIN, 0};
            int ready = ::poll(&one, 1, PeerLimitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 1)
                return;
            ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                m_closedByClient = true;
                return;
            }
            m_received.append(buffer, size_t(got));
        }
    }

    // The session's fields belong to the thread from play() until it is idle again.
    std::mutex m_lock;
    std::condition_variable m_wake;
    State m_state = State::Idle;
    std::string m_input;
    UniqueFd m_listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    UniqueFd m_stop{::eventfd(0, EFD_CLOEXEC)};
    uint16_t m_port = 0;
    bool m_accepted = false;
    bool m_closedByClient = false;
    std::string m_received;
};
