#include "PellanMessage.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace morvik {

namespace {

class Writer {
public:
    void number(uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8)
            m_out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    void wide(uint64_t value)
    {
        number(static_cast<uint32_t>(value));
        number(static_cast<uint32_t>(value >> 32));
    }
    void text(const std::string& value)
    {
        number(static_cast<uint32_t>(value.size()));
        m_out += value;
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

// Every read is bounded by the body; a short body fails the whole decode.
class Reader {
public:
    explicit Reader(const std::string& in) : m_in(in) {}
    bool number(uint32_t& value)
    {
        if (m_in.size() - m_at < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(static_cast<uint8_t>(m_in[m_at + i])) << (8 * i);
        m_at += 4;
        return true;
    }
    bool wide(uint64_t& value)
    {
        uint32_t low = 0;
        uint32_t high = 0;
        if (!number(low) || !number(high))
            return false;
        value = low | static_cast<uint64_t>(high) << 32;
        return true;
    }
    bool text(std::string& value)
    {
        uint32_t length = 0;
        if (!number(length) || m_in.size() - m_at < length)
            return false;
        value.assign(m_in, m_at, length);
        m_at += length;
        return true;
    }
    bool done() const { return m_at == m_in.size(); }

private:
    const std::string& m_in;
    size_t m_at = 0;
};

bool waitFor(int fd, short events, const Deadline& deadline)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int ready = ::poll(&p, 1, deadline.remainingMs());
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const char* data, size_t length, const Deadline& deadline)
{
    while (length > 0) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, char* data, size_t length, const Deadline& deadline)
{
    while (length > 0) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        ssize_t got = ::recv(fd, data, length, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

}

std::string encode(const PellanRequest& request)
{
    Writer out;
    out.number(static_cast<uint32_t>(request.op));
    out.number(request.targetId);
    out.number(request.deviceType);
    out.number(request.flags);
    out.wide(request.deadlineMs);
    out.text(request.address);
    out.text(request.name);
    return out.take();
}

std::string encode(const PellanResponse& response)
{
    Writer out;
    out.number(response.result);
    out.number(response.status);
    out.number(response.number);
    out.number(static_cast<uint32_t>(response.records.size()));
    for (const PellanRecord& record : response.records) {
        out.number(record.index);
        out.number(record.targetId);
        out.text(record.name);
    }
    out.number(static_cast<uint32_t>(response.texts.size()));
    for (const std::string& text : response.texts)
        out.text(text);
    return out.take();
}

std::optional<PellanRequest> decodeRequest(const std::string& body)
{
    Reader in(body);
    PellanRequest request;
    uint32_t op = 0;
    if (!in.number(op) || !in.number(request.targetId) || !in.number(request.deviceType) || !in.number(request.flags) || !in.wide(request.deadlineMs)
        || !in.text(request.address) || !in.text(request.name) || !in.done())
        return std::nullopt;
    request.op = static_cast<PellanOp>(op);
    return request;
}

std::optional<PellanResponse> decodeResponse(const std::string& body)
{
    Reader in(body);
    PellanResponse response;
    uint32_t count = 0;
    if (!in.number(response.result) || !in.number(response.status) || !in.number(response.number)
        || !in.number(count))
        return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        PellanRecord record;
        if (!in.number(record.index) || !in.number(record.targetId) || !in.text(record.name))
            return std::nullopt;
        response.records.push_back(std::move(record));
    }
    if (!in.number(count))
        return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        std::string text;
        if (!in.text(text))
            return std::nullopt;
        response.texts.push_back(std::move(text));
    }
    if (!in.done())
        return std::nullopt;
    return response;
}

bool sendMessage(int fd, const std::string& body, const Deadline& deadline)
{
    if (body.size() > PellanMaxMessage)
        return false;
    char length[4];
    for (int i = 0; i < 4; ++i)
        length[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return sendAll(fd, length, sizeof length, deadline) && sendAll(fd, body.data(), body.size(), deadline);
}

bool receiveMessage(int fd, std::string& body, const Deadline& deadline)
{
    unsigned char length[4];
    if (!receiveAll(fd, reinterpret_cast<char*>(length), sizeof length, deadline))
        return false;
    uint32_t size = length[0] | length[1] << 8 | length[2] << 16 | static_cast<uint32_t>(length[3]) << 24;
    if (size > PellanMaxMessage)
        return false;
    body.assign(size, '\0');
    return receiveAll(fd, body.data(), size, deadline);
}

}
