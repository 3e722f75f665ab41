#pragma once
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Pdu.h"

// An iSCSI initiator of the tests' own that sends whatever PDU a test builds.
class RawInitiator {
public:
    struct Pdu {
        uint8_t bhs[BhsLength] = {};
        std::vector<uint8_t> data;
        uint8_t opcode() const { return bhs[0] & 0x3F; }
        std::string text() const { return std::string(data.begin(), data.end()); }
    };

    ~RawInitiator()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }

    bool connect(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_receiveBuffer)
            setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
        if (!m_source.empty()) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, m_source.c_str(), &source.sin_addr);
            if (::bind(m_socket, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
                return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool send(const uint8_t* bhs, const void* data = nullptr, uint32_t length = 0)
    {
        uint8_t header[BhsLength];
        std::memcpy(header, bhs, BhsLength);
        putBe24(header + 5, length);
        std::vector<uint8_t> bytes(BhsLength + ((length + 3) & ~3u), 0);
        std::memcpy(bytes.data(), header, BhsLength);
        if (length)
            std::memcpy(bytes.data() + BhsLength, data, length);
        return writeAll(bytes.data(), bytes.size());
    }

    bool sendText(const uint8_t* bhs, const std::vector<std::string>& pairs)
    {
        std::string text;
        for (const std::string& pair : pairs)
            text += pair + '\0';
        return send(bhs, text.data(), uint32_t(text.size()));
    }

    bool writeAll(const uint8_t* bytes, size_t length)
    {
        while (length) {
            ssize_t sent = ::send(m_socket, bytes, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= size_t(sent);
        }
        return true;
    }

    // False when nothing whole arrives within the time (or the peer closed).
    bool receive(Pdu& pdu, int timeoutMs = 10000)
    {
        if (!readAll(pdu.bhs, BhsLength, timeoutMs))
            return false;
        uint32_t length = getBe24(pdu.bhs + 5);
        std::vector<uint8_t> padded((length + 3) & ~3u);
        if (!readAll(padded.data(), padded.size(), timeoutMs))
            return false;
        pdu.data.assign(padded.begin(), padded.begin() + length);
        return true;
    }

    // True when the target ends the connection without sending anything more.
    bool closedWithoutResponse(int timeoutMs = 10000)
    {
        uint8_t byte;
        pollfd p{m_socket, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        return ::recv(m_socket, &byte, 1, 0) <= 0;
    }

    void shutdownWrite() { ::shutdown(m_socket, SHUT_WR); }
    // A small receive buffer makes a target's sends block soon when the test stops reading.
    void setReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }
    // Another loopback address, to stand for a second host.
    void setSourceAddress(const std::string& address) { m_source = address; }

    void close()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    // Closes with a reset instead of a FIN.
    void reset()
    {
        linger abort{1, 0};
        if (m_socket >= 0)
            setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    static void loginHeader(uint8_t* bhs, uint32_t itt, uint32_t cmdSn, uint8_t csg, uint8_t nsg, bool transit)
    {
        std::memset(bhs, 0, BhsLength);
        bhs[0] = OpLoginReq | PduImmediateBit;
        bhs[1] = uint8_t((transit ? 0x80 : 0) | csg << 2 | nsg);
        const uint8_t isid[6] = {0x80, 0x12, 0x34, 0x56, 0x00, 0x01};
        std::memcpy(bhs + 8, isid, 6);
        putBe32(bhs + 16, itt);
        putBe32(bhs + 24, cmdSn);
    }

    static void commandHeader(uint8_t* bhs, uint8_t opcode, uint32_t itt, uint32_t cmdSn, bool immediate = false)
    {
        std::memset(bhs, 0, BhsLength);
        bhs[0] = uint8_t(opcode | (immediate ? PduImmediateBit : 0));
        bhs[1] = PduFinalBit;
        putBe32(bhs + 16, itt);
        putBe32(bhs + 20, ReservedTag);
        putBe32(bhs + 24, cmdSn);
    }

private:
    bool readAll(uint8_t* bytes, size_t length, int timeoutMs)
    {
        while (length) {
            pollfd p{m_socket, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return false;
            ssize_t got = ::recv(m_socket, bytes, length, 0);
            if (got <= 0)
                return false;
            bytes += got;
            length -= size_t(got);
        }
        return true;
    }

    int m_socket = -1;
    int m_receiveBuffer = 0;
    std::string m_source;
};
