#pragma once
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A loopback mail server that answers each command line as its script says and records the
// lines; the mail's text between DATA and "." is recorded as lines too.
class ScriptedSmtp {
public:
    // The reply to a command line (with CR LF), or "" to close the connection.
    using Script = std::function<std::string(const std::string& command)>;

    // It serves up to `connections` connections, each until the client's QUIT or close.
    ScriptedSmtp(std::string greeting, Script script, int connections = 2)
        : m_greeting(std::move(greeting)), m_script(std::move(script)), m_connections(connections)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_listen, 4);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedSmtp()
    {
        finish();
        ::close(m_listen);
    }

    int port() const { return m_port; }
    // Waits for the server to see its last connection end.
    const std::vector<std::string>& finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_lines;
    }

private:
    static bool readable(int fd)
    {
        pollfd one{fd, POLLIN, 0};
        return poll(&one, 1, 10000) == 1;
    }
    void serve()
    {
        for (int connections = 0; connections < m_connections && readable(m_listen); ++connections) {
            int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                return;
            bool quit = converse(client);
            ::close(client);
            if (quit)
                return;
        }
    }
    // True when the client ended with QUIT.
    bool converse(int client)
    {
        std::string greeting = m_greeting + "\r\n";
        ::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string pending;
        bool inData = false;
        char buffer[1024];
        while (readable(client)) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            pending.append(buffer, size_t(got));
            for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                m_lines.push_back(line);
                if (inData) {
                    inData = line != ".";
                    if (inData)
                        continue;
                }
                std::string reply = m_script(line);
                if (reply.empty())
                    return false;
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                inData = reply.rfind("354", 0) == 0;
                if (line == "QUIT")
                    return true;
            }
        }
        return false;
    }

    std::string m_greeting;
    Script m_script;
    int m_connections;
    int m_listen = -1;
    int m_port = 0;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};
