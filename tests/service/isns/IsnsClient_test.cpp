#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IsnsClient.h"
#include "UniqueFd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An iSNS server on loopback that answers each request of one connection with the next reply.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Bytes> replies) : m_replies(std::move(replies))
    {
        m_listen.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen.get(), 1);
        socklen_t length = sizeof address;
        getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedServer() { m_thread.join(); }

    std::vector<Bytes> requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

    uint16_t port = 0;

private:
    static bool readAll(int s, uint8_t* data, size_t length)
    {
        while (length > 0) {
            long got = ::recv(s, data, length, 0);
            if (got <= 0)
                return false;
            data += got;
            length -= size_t(got);
        }
        return true;
    }

    void serve()
    {
        UniqueFd s(::accept(m_listen.get(), nullptr, nullptr));
        for (const Bytes& reply : m_replies) {
            Bytes request(12);
            if (!readAll(s.get(), request.data(), 12))
                return;
            request.resize(12 + (request[4] << 8 | request[5]));
            if (!readAll(s.get(), request.data() + 12, request.size() - 12))
                return;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_requests.push_back(request);
            }
            ::send(s.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    UniqueFd m_listen;
    std::vector<Bytes> m_replies;
    std::mutex m_lock;
    std::vector<Bytes> m_requests;
    std::thread m_thread;
};

Bytes response(uint16_t function, uint32_t status, uint8_t flags = 0x4C, uint16_t payloadLength = 4)
{
    return {0, 1, uint8_t(function >> 8), uint8_t(function), uint8_t(payloadLength >> 8), uint8_t(payloadLength),
            flags, 0, 0, 0, 0, 0, uint8_t(status >> 24), uint8_t(status >> 16), uint8_t(status >> 8),
            uint8_t(status)};
}

IsnsRecord record()
{
    IsnsRecord r;
    r.portalAddress.kind = IsnsAddressKind::Ipv4;
    IsnsRecord::copyText(r.entityId, "Halvex iSCSI Target");
    IsnsRecord::copyText(r.name, "iqn.2026-12.example.halvex:a");
    return r;
}

TEST(IsnsClient, FirstRegistrationDeregistersTheEntityThenRegistersIt)
{
    ScriptedServer server({response(0x8004, 0), response(0x8001, 0)});
    IsnsClient client("127.0.0.1", server.port);
    ASSERT_EQ(client.connect(), 0);
    EXPECT_EQ(client.registerEntity(record()), 0);
    client.disconnect();
    std::vector<Bytes> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Function, flags byte and transaction id of each request.
    EXPECT_EQ(requests[0][3], 0x04);
    EXPECT_EQ(requests[0][6], 0x9C);
    EXPECT_EQ(requests[0][9], 0);
    EXPECT_EQ(requests[1][3], 0x01);
    EXPECT_EQ(requests[1][6], 0x9C);
    EXPECT_EQ(requests[1][9], 1);
}

TEST(IsnsClient, ResultOfEachKindOfAnswer)
{
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        int32_t status;
    } cases[] = {
        {"status 0", response(0x8004, 0), 0, 0},
        {"non-zero status", response(0x8004, 5), 2, 5},
        {"no response bit", response(0x0004, 0), 3, -1},
        {"authentication block", response(0x8004, 0, 0x6C), 1, -1},
        {"too long for the buffer", response(0x8004, 0, 0x4C, 16373), 1, -1},
        {"too short for a status", response(0x8004, 0, 0x4C, 0), 2, -1},
    };
    for (const Case& c : cases) {
        ScriptedServer server({c.reply});
        IsnsClient client("127.0.0.1", server.port);
        ASSERT_EQ(client.connect(), 0) << c.name;
        EXPECT_EQ(client.deregisterNode("iqn.2026-12.example.halvex:a"), c.result) << c.name;
        EXPECT_EQ(client.lastStatus(), c.status) << c.name;
        client.disconnect();
    }
}

TEST(IsnsClient, ConnectNeedsADottedAddressOfAListener)
{
    EXPECT_EQ(IsnsClient("localhost", 3205).connect(), 2);
    UniqueFd unused(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(unused.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(unused.get(), reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(IsnsClient("127.0.0.1", ntohs(address.sin_port)).connect(), 4);
}

}
