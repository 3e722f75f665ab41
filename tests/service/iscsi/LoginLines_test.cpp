// The lines of ordinary logins at the default log level: one initiator that logs in again and
// again within a short while, and many initiators that log in at once, keep every key line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "EngineFixture.h"

namespace {

std::atomic<int> keyLines{0};

void countKeyLines(const char* text, int)
{
    keyLines += std::strstr(text, ">>> ") != nullptr;
}

class LoginLines : public EngineFixture {
protected:
    void SetUp() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = DefaultLogLevel;
        LogMask = (DefaultLogMask | LogMaskNoStderr) & ~LogMaskNoDebugger;
        EngineFixture::SetUp();
        keyLines = 0;
        setDebugOutputSink(countKeyLines);
    }
    void TearDown() override
    {
        EngineFixture::TearDown();
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
    }

    // The key lines of one whole login from source: the target writes them before it answers.
    int loginKeyLines(const std::string& source)
    {
        int before = keyLines;
        RawInitiator initiator;
        initiator.setSourceAddress(source);
        EXPECT_TRUE(loginNormal(initiator)) << source;
        return keyLines - before;
    }

private:
    int m_level = 0;
    uint32_t m_mask = 0;
};

}

TEST_F(LoginLines, OneInitiatorLoggingInTenTimesKeepsEveryKeyLine)
{
    int first = loginKeyLines("127.0.0.1");
    EXPECT_GT(first, 10);
    for (int login = 2; login <= 10; ++login)
        EXPECT_EQ(loginKeyLines("127.0.0.1"), first) << "login " << login;
}

TEST_F(LoginLines, TwentyInitiatorsLoggingInAtOnceKeepEveryKeyLine)
{
    int first = loginKeyLines("127.0.0.10");
    EXPECT_GT(first, 10);
    for (int n = 11; n < 30; ++n)
        EXPECT_EQ(loginKeyLines("127.0.0." + std::to_string(n)), first) << "initiator " << n;
}
