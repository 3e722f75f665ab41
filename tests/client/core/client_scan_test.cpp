#include "LanScan.h"
#include "LocalAddresses.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 127.0.0.2: on loopback, but not an address the scan sends from, so its replies count.
const uint32_t Responder = htonl(0x7F000002);
const uint32_t Loopback = htonl(0x7F000001);

std::string reply(uint16_t port, uint16_t configPort)
{
    std::string datagram = "HvBCResp";
    for (uint16_t value : {port, configPort}) {
        datagram += static_cast<char>(value & 0xFF);
        datagram += static_cast<char>(value >> 8);
    }
    return datagram;
}

// Answers each request with its script; with flood set, it repeats the script until stopped.
class FakeResponder {
public:
    FakeResponder(std::vector<std::string> script, bool flood = false)
        : m_script(std::move(script)), m_flood(flood), m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = Responder;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    uint16_t Port() const { return m_port; }
    int Requests() const { return m_requests; }
    bool StillSending() const { return m_sending; }

private:
    void Run()
    {
        // Bounded: at most 20 s of listening.
        for (int round = 0; round < 200 && !m_stop; ++round) {
            pollfd wait {m_fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) != 1)
                continue;
            char request[64];
            sockaddr_in from {};
            socklen_t length = sizeof from;
            ssize_t size = ::recvfrom(m_fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size != 12 || std::memcmp(request, "HvBCReqv\0\0\0\0", 12) != 0)
                continue;
            ++m_requests;
            Answer(from);
        }
    }
    void Answer(const sockaddr_in& to)
    {
        m_sending = true;
        for (int repeat = 0; repeat < (m_flood ? 2000 : 1) && !m_stop; ++repeat) {
            for (const std::string& datagram : m_script)
                ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (m_flood)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_sending = false;
    }

    std::vector<std::string> m_script;
    bool m_flood;
    int m_fd;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_requests {0};
    std::atomic<bool> m_sending {false};
    std::thread m_thread;
};

LanScanSettings towards(const FakeResponder& responder)
{
    LanScanSettings settings;
    settings.destination = Responder;
    settings.port = responder.Port();
    settings.waitMs = 300;
    return settings;
}

TEST(LanScanTest, RepliesBecomeServicesOnceEach)
{
    struct Case {
        const char* what;
        std::vector<std::string> script;
        std::vector<uint16_t> ports;
    };
    const Case cases[] = {
        {"one service", {reply(3260, 3261)}, {3260}},
        {"the same service twice", {reply(3260, 3261), reply(3260, 3999)}, {3260}},
        {"another portal port", {reply(3260, 3261), reply(9260, 9261)}, {3260, 9260}},
        {"longer than 12 bytes", {reply(3260, 3261) + "tail"}, {3260}},
        {"11 bytes end the scan", {reply(3260, 3261), reply(1, 2).substr(0, 11), reply(9260, 9261)}, {3260}},
        {"a request ends the scan", {reply(3260, 3261), "HvBCReqv\0\0\0\0", reply(9260, 9261)}, {3260}},
        {"a foreign tag ends the scan", {"XXXXResp\1\0\2\0", reply(3260, 3261)}, {}},
        {"no reply", {}, {}},
    };
    for (const Case& c : cases) {
        FakeResponder responder(c.script);
        std::vector<ServerEntry> servers = ScanLAN({Loopback}, towards(responder));
        std::vector<uint16_t> ports;
        for (const ServerEntry& server : servers) {
            ports.push_back(server.port);
            EXPECT_EQ(server.address, Responder) << c.what;
        }
        EXPECT_EQ(ports, c.ports) << c.what;
    }
}

TEST(LanScanTest, ServicesOnTwoAddressesAreListedOnceAndOwnAddressesIgnored)
{
    FakeResponder responder({reply(3260, 3261)});
    std::vector<ServerEntry> servers = ScanLAN({Loopback, htonl(0x7F000003)}, towards(responder));
    EXPECT_EQ(responder.Requests(), 2);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].configPort, 3261);

    FakeResponder own({reply(3260, 3261)});
    EXPECT_TRUE(ScanLAN({Loopback, Responder}, towards(own)).empty());
}

TEST(LanScanTest, AnInvalidReplyStopsTheAddressesAfterIt)
{
    FakeResponder responder({"short"});
    ScanLAN({Loopback, htonl(0x7F000003)}, towards(responder));
    EXPECT_EQ(responder.Requests(), 1);
}

TEST(LanScanTest, APeerThatKeepsSendingCannotHoldTheScan)
{
    std::vector<std::string> many;
    for (uint16_t port = 1; port <= 40; ++port)
        many.push_back(reply(port, 0));
    FakeResponder flood(many, true);
    LanScanSettings settings = towards(flood);
    settings.maxServers = 16;
    EXPECT_EQ(ScanLAN({Loopback}, settings).size(), 16u);

    FakeResponder repeater({reply(3260, 3261)}, true);
    settings = towards(repeater);
    settings.addressLimitMs = 400;
    EXPECT_EQ(ScanLAN({Loopback}, settings).size(), 1u);
    EXPECT_TRUE(repeater.StillSending()) << "the scan ended while the replies went on";
}

TEST(LanScanTest, LocalAddressesIncludeLoopback)
{
    std::vector<uint32_t> addresses = GetLocalIPv4Addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), Loopback), addresses.end());
}

}
