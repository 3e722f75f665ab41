#include <arpa/inet.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogPeer.h"
#include "PeerLines.h"
#include "SharedLineRateLimit.h"
#include "ThreadLog.h"

namespace {

int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class PeerLines : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = 3;
        LogMask = (0x1FFFFF | LogMaskNoStderr) & ~LogMaskNoDebugger;
    }
    void TearDown() override
    {
        LogLevel = m_level;
        LogMask = m_mask;
    }

private:
    int m_level = 0;
    uint32_t m_mask = 0;
};

}

// A flood from one address at the default level and at level 3: the first line that gets
// through after it says how many were left out, and another address keeps its lines meanwhile.
TEST_P(PeerLines, ALineSaysHowManyOfAnAddressesLinesWereLeftOut)
{
    int level = GetParam();
    std::string flooder = "192.0.2." + std::to_string(50 + level);
    std::string other = "192.0.2." + std::to_string(60 + level);
    int burst = (level >= 2 ? VerbosePeerLines : DefaultPeerLines).sitePerAddress.burst;
    ThreadLog log;
    LogPeerScope peer(inet_addr(flooder.c_str()));
    int sent = 0;
    // One site for every line of the flood.
    auto floodLine = [level] { LOG_PEER(level, LogSrv, "flood line"); };
    for (; sent < burst + 100; ++sent)
        floodLine();
    {
        LogPeerScope otherPeer(inet_addr(other.c_str()));
        LOG_PEER(level, LogSrv, "another address's line");
    }
    EXPECT_TRUE(log.contains("another address's line"));
    std::string countLine = " lines like the next one from " + flooder + " were not logged.";
    for (int i = 0; i < 500 && !log.contains(countLine); ++i, ++sent) {
        floodLine();
        usleep(20000);
    }
    std::string all = log.all();
    size_t at = all.find(countLine);
    ASSERT_NE(at, std::string::npos);
    size_t start = all.rfind(' ', at - 1) + 1;
    int leftOut = std::stoi(all.substr(start, at - start));
    EXPECT_EQ(occurrences(all, "flood line") + leftOut, sent);
    EXPECT_GT(leftOut, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, PeerLines, testing::Values(1, 3),
                         [](const testing::TestParamInfo<int>& info) { return "Level" + std::to_string(info.param); });
