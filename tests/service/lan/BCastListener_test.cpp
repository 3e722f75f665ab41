#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "BCastListener.h"
#include "ConfKeys.h"
#include "ConfSettings.h"
#include "DiscoveryDatagram.h"
#include "FreePort.h"
#include "LineRateLimit.h"
#include "LogMessage.h"
#include "UniqueFd.h"

namespace {

std::mutex linesLock;
std::vector<std::string> lines;

void lockedCapture(const char* text, int length)
{
    std::lock_guard<std::mutex> guard(linesLock);
    lines.emplace_back(text, size_t(length));
}

int countLines(const std::string& text)
{
    std::lock_guard<std::mutex> guard(linesLock);
    int count = 0;
    for (const std::string& line : lines)
        count += line.find(text) != std::string::npos;
    return count;
}

// The responder binds on its own thread: wait, bounded, until it says it listens.
bool listening()
{
    for (int i = 0; i < 500; ++i) {
        if (countLines("Waiting for a UDP packets at") > 0)
            return true;
        usleep(10000);
    }
    return false;
}

std::string hex(const uint8_t* bytes, size_t length)
{
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

TEST(DiscoveryDatagram, ReplyCarriesThePortAndTheNextOneLittleEndian)
{
    struct Case {
        int port;
        const char* reply;
    } cases[] = {
        {9260, "48764243526573702c242d24"},
        {65535, "4876424352657370ffff0000"},
        {0x12345, "487642435265737045234623"},
    };
    for (const Case& c : cases) {
        uint8_t reply[DiscoveryDatagramSize];
        buildDiscoveryReply(reply, c.port);
        EXPECT_EQ(hex(reply, sizeof reply), c.reply) << c.port;
    }
}

TEST(LineRateLimit, BurstThenOneLinePerInterval)
{
    LineRateLimit limit(3, 1000);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limit.allow(5000));
    EXPECT_FALSE(limit.allow(5999));
    EXPECT_FALSE(limit.allow(5999));
    EXPECT_EQ(limit.takeSuppressed(), 2);
    EXPECT_EQ(limit.takeSuppressed(), 0);
    EXPECT_TRUE(limit.allow(6000));
    EXPECT_FALSE(limit.allow(6500));
    // A long quiet spell refills the burst, never more.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limit.allow(100000));
    EXPECT_FALSE(limit.allow(100000));
}

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        m_port = Port;
        LogLevel = 2;
        LogMask = (0x1FFFFF | LogMaskNoStderr) & ~LogMaskNoDebugger;
        setDebugOutputSink(lockedCapture);
        std::lock_guard<std::mutex> guard(linesLock);
        lines.clear();
    }
    void TearDown() override
    {
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
        Port = m_port;
    }

    // A client socket on loopback; a missing reply ends its receive after a few seconds.
    UniqueFd client(int& clientPort)
    {
        UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &length);
        clientPort = ntohs(local.sin_port);
        timeval wait{5, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return s;
    }

    void sendTo(int s, int port, const std::string& bytes)
    {
        sockaddr_in to = loopbackAddress(port);
        ASSERT_EQ(::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  long(bytes.size()));
    }

    int m_level = 0;
    uint32_t m_mask = 0;
    int m_port = 0;
};

const std::string Request("HvBCReqv\0\0\0\0", 12);

TEST_F(ResponderTest, AnswersRequestsOnlyAndLogsTheRest)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
        const char* line;
    } cases[] = {
        {"request", Request, true, "Received UDP broadcast Request from 127.0.0.1:%d len=12."},
        {"request with extra bytes", Request + "trailing", true,
         "Received UDP broadcast Request from 127.0.0.1:%d len=20."},
        {"one byte short", Request.substr(0, 11), false, "Received invalid UDP broadcast from 127.0.0.1:%d len=11!"},
        {"another service's reply", std::string("HvBCResp\x2c\x24\x2d\x24", 12), false,
         "Received invalid UDP broadcast from 127.0.0.1:%d len=12!"},
        {"wrong first tag", std::string("HvBXReqv\0\0\0\0", 12), false,
         "Received invalid UDP broadcast from 127.0.0.1:%d len=12!"},
        {"zero length", std::string(), false, "len == 0"},
    };
    Port = 9260;
    int port = freePort();
    auto listener = std::make_unique<BCastListener>(String("127.0.0.1"), port);
    ASSERT_TRUE(listening());
    int clientPort = 0;
    UniqueFd s = client(clientPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendTo(s.get(), port, c.bytes);
        // A request after each case: its reply is the first one back unless the case was answered.
        sendTo(s.get(), port, Request);
        int expected = c.answered ? 2 : 1;
        for (int i = 0; i < expected; ++i) {
            uint8_t reply[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            long got = ::recvfrom(s.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            ASSERT_EQ(got, 12) << std::strerror(errno);
            EXPECT_EQ(hex(reply, 12), "48764243526573702c242d24");
            EXPECT_EQ(ntohs(from.sin_port), port);
        }
        uint8_t extra[64];
        EXPECT_EQ(::recv(s.get(), extra, sizeof extra, MSG_DONTWAIT), -1);
        char line[128];
        std::snprintf(line, sizeof line, c.line, clientPort);
        EXPECT_GE(countLines(line), 1) << line;
    }
    // Each reply is logged after it went out: count once the responder has stopped.
    listener.reset();
    EXPECT_EQ(countLines("Received invalid UDP broadcast"), 3);
    EXPECT_EQ(countLines("Sent UDP response to 127.0.0.1"), 8);
}

TEST_F(ResponderTest, StopsPromptlyAndSurvivesAPortInUse)
{
    int port = freePort();
    {
        BCastListener first(String("127.0.0.1"), port);
        BCastListener second(String("127.0.0.1"), port);
        BCastListener badInterface(String("not-an-address"), port);
    }
    char waiting[64];
    std::snprintf(waiting, sizeof waiting, "Waiting for a UDP packets at 127.0.0.1:%d...", port);
    EXPECT_EQ(countLines(waiting), 1);
    EXPECT_EQ(countLines("bind() failed: "), 2);
    EXPECT_EQ(countLines("Stop listening to UDP packets."), 3);
    EXPECT_EQ(countLines("Cannot stop BCast thread"), 0);
}

// A request from a client socket and its reply.
bool answered(int s, int port)
{
    sockaddr_in to = loopbackAddress(port);
    if (::sendto(s, Request.data(), Request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        long(Request.size()))
        return false;
    uint8_t reply[64];
    return ::recv(s, reply, sizeof reply, 0) == long(DiscoveryDatagramSize);
}

// A request whose source port is 0, as only a forger sends it: every reply to it fails.
bool sendForged(int raw, int port)
{
    uint8_t datagram[8 + 12] = {};
    datagram[2] = uint8_t(port >> 8);
    datagram[3] = uint8_t(port);
    datagram[5] = sizeof datagram;
    std::memcpy(datagram + 8, Request.data(), Request.size());
    sockaddr_in to = loopbackAddress(port);
    return ::sendto(raw, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           long(sizeof datagram);
}

bool countReaches(const std::string& text, int count)
{
    for (int i = 0; i < 500 && countLines(text) < count; ++i)
        usleep(10000);
    return countLines(text) >= count;
}

TEST_F(ResponderTest, FailedRepliesToAForgedSourceAreLoggedAtARate)
{
    UniqueFd raw(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
    if (!raw.isOk())
        GTEST_SKIP() << "no raw socket: " << std::strerror(errno);
    int port = freePort();
    auto listener = std::make_unique<BCastListener>(String("127.0.0.1"), port);
    ASSERT_TRUE(listening());
    // The responder answers in order: a client's answered request shows the forged ones before it done.
    int clientPort = 0;
    UniqueFd s = client(clientPort);
    constexpr int Flood = 200;
    for (int i = 0; i < Flood; ++i) {
        ASSERT_TRUE(sendForged(raw.get(), port)) << std::strerror(errno);
        if (i % 50 == 49) {
            ASSERT_TRUE(answered(s.get(), port));
        }
    }
    int errors = countLines("Send response error: ");
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 15);
    // After a quiet second the next failure is logged with the count of those left out.
    usleep(1100000);
    ASSERT_TRUE(sendForged(raw.get(), port));
    EXPECT_TRUE(countReaches("send errors were not logged.", 1));
}

TEST_F(ResponderTest, EmptyDatagramsAreLoggedAtARate)
{
    int port = freePort();
    auto listener = std::make_unique<BCastListener>(String("127.0.0.1"), port);
    ASSERT_TRUE(listening());
    int clientPort = 0;
    UniqueFd s = client(clientPort);
    constexpr int Flood = 2000;
    for (int i = 0; i < Flood; ++i) {
        sendTo(s.get(), port, "");
        if (i % 100 == 99) {
            ASSERT_TRUE(answered(s.get(), port));
        }
    }
    int lines = countLines("len == 0");
    EXPECT_GE(lines, 1);
    // A burst, then a line a second with the count of those left out.
    EXPECT_LE(lines, 100);
}

// A control command sets the port while the responder puts it into its replies.
TEST_F(ResponderTest, PortMayChangeWhileRequestsAreAnswered)
{
    int port = freePort();
    auto listener = std::make_unique<BCastListener>(String("127.0.0.1"), port);
    ASSERT_TRUE(listening());
    std::atomic<bool> done{false};
    std::thread setter([&done] {
        String message;
        for (int i = 0; !done && i < 20000; ++i)
            applyConfKey(String("Port"), String(i % 2 ? "9260" : "9300"), nullptr, message);
    });
    int clientPort = 0;
    UniqueFd s = client(clientPort);
    for (int i = 0; i < 50; ++i) {
        sendTo(s.get(), port, Request);
        uint8_t reply[64];
        ASSERT_EQ(::recv(s.get(), reply, sizeof reply, 0), 12);
        std::string ports = hex(reply + 8, 4);
        EXPECT_TRUE(ports == "2c242d24" || ports == "54245524") << ports;
    }
    done = true;
    setter.join();
}
}
