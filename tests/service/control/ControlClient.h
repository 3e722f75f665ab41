#pragma once
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Aes.h"
#include "Md5.h"

// A control protocol client of the tests' own: plain lines, or the encrypted framing written
// here from its description (digest block, payload, NUL, padding, each block AES-128 alone).
class ControlClient {
public:
    // From the given loopback address, or the kernel's choice.
    explicit ControlClient(int port, const char* source = nullptr)
    {
        for (int attempt = 0; attempt < 200 && m_socket < 0; ++attempt) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (source) {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                inet_pton(AF_INET, source, &local.sin_addr);
                ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_socket = s;
                break;
            }
            ::close(s);
            usleep(10000);
        }
        // A bound for a service that never answers, not a measure of its speed.
        timeval limit{20, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~ControlClient()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool connected() const { return m_socket >= 0; }
    int socket() const { return m_socket; }

    void sendRaw(const std::string& bytes) { ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Plain, or one encrypted message in the encrypted mode.
    void send(const std::string& bytes)
    {
        sendRaw(m_crypto ? seal(bytes) : bytes);
    }
    std::string command(const std::string& line)
    {
        send(line + "\r\n");
        return readReply();
    }

    // Up to `count` bytes of the (decrypted) stream; fewer only at its end.
    std::string read(size_t count)
    {
        while (m_pending.size() < count && more()) {
        }
        std::string out = m_pending.substr(0, count);
        m_pending.erase(0, out.size());
        return out;
    }
    std::string readLine()
    {
        for (;;) {
            size_t end = m_pending.find('\n');
            if (end != std::string::npos)
                return read(end + 1);
            if (!more())
                return read(m_pending.size());
        }
    }
    // One reply as sent: code line, name/value lines, an empty line, then either an empty
    // line or message lines closed by an empty line.
    std::string readReply()
    {
        std::string reply = readLine();
        if (reply.empty())
            return reply;
        std::string line;
        do {
            line = readLine();
            reply += line;
        } while (!line.empty() && line != "\r\n");
        line = readLine();
        reply += line;
        while (!line.empty() && line != "\r\n") {
            line = readLine();
            reply += line;
        }
        return reply;
    }
    // True once the service has closed the connection and every byte is read.
    bool atEnd() { return m_pending.empty() && !more(); }

    void startCrypto(const uint8_t key[16])
    {
        aesSetKey(m_aes, key, 128);
        m_crypto = true;
    }
    // Frames received whose digest did not match.
    int badFrames() const { return m_badFrames; }

    std::string seal(const std::string& payload) const
    {
        size_t length = (payload.size() / 16 + 1) * 16;
        std::string plain = payload;
        plain.push_back('\0');
        while (plain.size() < length)
            plain.push_back(char(0x5A ^ plain.size()));
        uint8_t digest[16];
        md5(plain, digest);
        std::string frame(16 + length, '\0');
        auto* out = reinterpret_cast<uint8_t*>(frame.data());
        aesEncryptBlock(m_aes, digest, out);
        for (size_t k = 0; k < length; k += 16) {
            uint8_t block[16];
            for (int i = 0; i < 16; ++i)
                block[i] = uint8_t(plain[k + size_t(i)] ^ digest[i]);
            aesEncryptBlock(m_aes, block, out + 16 + k);
        }
        return frame;
    }

private:
    static void md5(const std::string& bytes, uint8_t digest[16])
    {
        Md5Context context;
        md5Init(context);
        md5Update(context, bytes.data(), bytes.size());
        md5Final(digest, context);
    }
    bool recvExactly(uint8_t* buffer, size_t count)
    {
        size_t got = 0;
        while (got < count) {
            ssize_t n = ::recv(m_socket, buffer + got, count - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }
    // Adds what arrives next to the pending text; false at the end of the stream.
    bool more()
    {
        if (!m_crypto) {
            char buffer[65536];
            ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            m_pending.append(buffer, size_t(n));
            return true;
        }
        uint8_t block[16];
        uint8_t digest[16];
        if (!recvExactly(block, 16))
            return false;
        aesDecryptBlock(m_aes, block, digest);
        std::string plain;
        for (;;) {
            if (!recvExactly(block, 16))
                return false;
            aesDecryptBlock(m_aes, block, block);
            for (int i = 0; i < 16; ++i)
                plain.push_back(char(block[i] ^ digest[i]));
            size_t end = plain.find('\0', plain.size() - 16);
            if (end == std::string::npos)
                continue;
            uint8_t check[16];
            md5(plain, check);
            if (std::memcmp(check, digest, 16) != 0)
                ++m_badFrames;
            m_pending.append(plain, 0, end);
            return true;
        }
    }

    int m_socket = -1;
    bool m_crypto = false;
    AesContext m_aes{};
    std::string m_pending;
    int m_badFrames = 0;
};
