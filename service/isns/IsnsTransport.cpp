#include "IsnsTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr size_t HostTextLimit = 16;

bool serverAddress(const IsnsAddress& server, sockaddr_in& address)
{
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    if (server.kind == IsnsAddressKind::Ipv4) {
        address.sin_addr.s_addr = htonl(server.ipv4);
        return true;
    }
    if (server.kind != IsnsAddressKind::Host)
        return false;
    char host[HostTextLimit + 1] = {};
    std::memcpy(host, server.host, strnlen(server.host, HostTextLimit));
    return inet_pton(AF_INET, host, &address.sin_addr) == 1;
}

bool connectWithin(int socket, const sockaddr_in& address, int timeoutMs)
{
    int flags = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd wait{socket, POLLOUT, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    fcntl(socket, F_SETFL, flags);
    return true;
}

}

int IsnsTransport::connect(const IsnsAddress& server)
{
    sockaddr_in address;
    if (!serverAddress(server, address))
        return 2;
    m_socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_socket.isOk())
        return 3;
    timeval timeout{ReceiveTimeoutSeconds, 0};
    setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!connectWithin(m_socket.get(), address, ConnectTimeoutMs)) {
        m_socket.reset();
        return 4;
    }
    return 0;
}

bool IsnsTransport::send(const IsnsPdu& pdu)
{
    const uint8_t* data = pdu.data();
    size_t left = pdu.length();
    while (left > 0) {
        long sent = ::send(m_socket.get(), data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        left -= size_t(sent);
    }
    return true;
}

bool IsnsTransport::receiveAll(uint8_t* data, size_t length)
{
    while (length > 0) {
        long got = ::recv(m_socket.get(), data, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        length -= size_t(got);
    }
    return true;
}

bool IsnsTransport::receive(IsnsPdu& pdu)
{
    if (!m_socket.isOk() || !receiveAll(pdu.data(), IsnsPdu::HeaderSize))
        return false;
    if (pdu.flags() & IsnsPdu::FlagAuthentication)
        return false;
    size_t payload = pdu.payloadLength();
    if (payload > IsnsPdu::Capacity - IsnsPdu::HeaderSize)
        return false;
    if (!receiveAll(pdu.data() + IsnsPdu::HeaderSize, payload))
        return false;
    pdu.setPayloadLength(payload);
    return true;
}
