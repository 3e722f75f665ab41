// Floods of PDUs, connections and keys at the default log level: whatever a peer sends, the log
// grows by a bounded number of bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace {

std::atomic<size_t> logBytes{0};

void countBytes(const char*, int length)
{
    logBytes += size_t(length);
}

class PeerLogFlood;

struct Flood {
    const char* name;
    std::function<void(PeerLogFlood&)> send;
    // The burst; the code before these limits wrote a megabyte or more for each.
    size_t maxBytes;
};

void PrintTo(const Flood& flood, std::ostream* out)
{
    *out << flood.name;
}

class PeerLogFlood : public EngineFixture, public testing::WithParamInterface<Flood> {
public:
    static constexpr const char* UnknownTarget = "iqn.2026-12.example.halvex:no.such.target";

    void outOfWindowNopOuts()
    {
        RawInitiator initiator;
        ASSERT_TRUE(loginNormal(initiator));
        constexpr int Count = 20000;
        std::vector<uint8_t> bytes(size_t(Count) * BhsLength);
        for (int i = 0; i < Count; ++i)
            RawInitiator::commandHeader(bytes.data() + size_t(i) * BhsLength, OpNopOut, ReservedTag,
                                        m_cmdSn + 1000000 + uint32_t(i));
        ASSERT_TRUE(initiator.writeAll(bytes.data(), bytes.size()));
        // The receive thread takes PDUs in order: the ping's answer comes after the flood.
        EXPECT_EQ(request(initiator, OpNopOut, 7).opcode(), OpNopIn);
    }

    void connectAndClose()
    {
        for (int i = 0; i < 2000; ++i) {
            RawInitiator initiator;
            ASSERT_TRUE(initiator.connect(port));
        }
    }

    void loginsToAnUnknownTarget()
    {
        for (int i = 0; i < 1000; ++i) {
            RawInitiator initiator;
            EXPECT_FALSE(loginNormal(initiator, UnknownTarget));
        }
    }

    // Each line's budget is its peer's: spread over many addresses, a flood meets the bound
    // across them.
    static std::string manyAddress(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

    void connectAndCloseFromManyAddresses()
    {
        for (int i = 0; i < 2000; ++i) {
            RawInitiator initiator;
            initiator.setSourceAddress(manyAddress(i));
            ASSERT_TRUE(initiator.connect(port));
        }
    }

    void loginsToAnUnknownTargetFromManyAddresses()
    {
        for (int i = 0; i < 1000; ++i) {
            RawInitiator initiator;
            initiator.setSourceAddress(manyAddress(i));
            EXPECT_FALSE(loginNormal(initiator, UnknownTarget));
        }
    }

    void unknownKeysInOneLogin()
    {
        std::vector<std::string> pairs = {std::string("InitiatorName=") + InitiatorName,
                                          std::string("TargetName=") + TargetName, "SessionType=Normal",
                                          "AuthMethod=None"};
        char pair[16];
        for (int i = 0; i < 1126; ++i) {
            std::snprintf(pair, sizeof pair, "X%03x=0", i);
            pairs.push_back(pair);
        }
        RawInitiator initiator;
        ASSERT_TRUE(initiator.connect(port));
        login(initiator, pairs, 0, 1);
    }

protected:
    void SetUp() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = DefaultLogLevel;
        LogMask = (DefaultLogMask | LogMaskNoStderr) & ~LogMaskNoDebugger;
        EngineFixture::SetUp();
        setDebugOutputSink(countBytes);
    }
    void TearDown() override
    {
        EngineFixture::TearDown();
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
    }

private:
    int m_level = 0;
    uint32_t m_mask = 0;
};

const Flood Floods[] = {
    {"OutOfWindowNopOuts", &PeerLogFlood::outOfWindowNopOuts, 64 * 1024},
    {"ConnectAndClose", &PeerLogFlood::connectAndClose, 256 * 1024},
    {"LoginsToAnUnknownTarget", &PeerLogFlood::loginsToAnUnknownTarget, 256 * 1024},
    {"ConnectAndCloseFromManyAddresses", &PeerLogFlood::connectAndCloseFromManyAddresses, 256 * 1024},
    {"LoginsToAnUnknownTargetFromManyAddresses", &PeerLogFlood::loginsToAnUnknownTargetFromManyAddresses, 256 * 1024},
    {"UnknownKeysInOneLogin", &PeerLogFlood::unknownKeysInOneLogin, 32 * 1024},
};

}

TEST_P(PeerLogFlood, WritesABoundedLog)
{
    const Flood& flood = GetParam();
    auto start = std::chrono::steady_clock::now();
    logBytes = 0;
    flood.send(*this);
    // The portal accepts in order: once a login after the flood is served, the flood's connections
    // are all counted, and when none is left each has written its last line. Until the flood's
    // connections have left the login cap, that login may be refused.
    EXPECT_TRUE(waitUntil([this] {
        RawInitiator last;
        return loginNormal(last);
    }, 60000));
    EXPECT_TRUE(waitUntil([this] { return server.SessionCounter.count() == 0; }, 60000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t bytes = logBytes;
    std::printf("%s: %zu log bytes in %.2f s (%.0f bytes a second)\n", flood.name, bytes, seconds, bytes / seconds);
    // Past its burst the log takes about 50 lines a second from all peers together, however
    // long a slow (sanitized, loaded) run of the flood lasts.
    constexpr double RefillBytesPerSecond = 16 * 1024;
    EXPECT_LE(double(bytes), double(flood.maxBytes) + seconds * RefillBytesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerLogFlood, testing::ValuesIn(Floods),
                         [](const testing::TestParamInfo<Flood>& info) { return info.param.name; });
