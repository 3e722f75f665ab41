#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "common.h"

namespace {

// Sends standard error to a file while the log statements of a test run.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(m_file);
    }

    std::string text()
    {
        restore();
        std::string content;
        std::rewind(m_file);
        char block[4096];
        for (size_t got; (got = std::fread(block, 1, sizeof block, m_file)) > 0;)
            content.append(block, got);
        return content;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }

    FILE* m_file;
    int m_saved;
};

std::string debuggerText;

void collectDebuggerText(const char* text, int length)
{
    debuggerText.append(text, size_t(length));
}

class Log : public testing::Test {
protected:
    void TearDown() override
    {
        LogLevel = DefaultLogLevel;
        LogMask = DefaultLogMask;
        setDebugOutputSink(nullptr);
    }

    struct Header {
        int month, day, hour, minute, second, millisecond;
        unsigned thread;
        std::string rest; // the text after the header
    };

    // Parses the header and checks that it is written exactly as "%d/%d %d:%02d:%02d.%03d %x ".
    static bool parseHeader(const std::string& line, Header& header)
    {
        int end = -1;
        if (std::sscanf(line.c_str(), "%d/%d %d:%d:%d.%d %x %n", &header.month, &header.day, &header.hour,
                        &header.minute, &header.second, &header.millisecond, &header.thread, &end) < 7 || end < 0)
            return false;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%d/%d %d:%02d:%02d.%03d %x ", header.month, header.day, header.hour,
                      header.minute, header.second, header.millisecond, header.thread);
        header.rest = line.substr(size_t(end));
        return line.compare(0, size_t(end), expected) == 0;
    }

    static std::string body(const std::string& line)
    {
        Header header;
        return parseHeader(line, header) ? header.rest : "(no header) " + line;
    }
};

}

TEST_F(Log, GatesByLevelAndCategory)
{
    struct Case { int logLevel; uint32_t logMask; int level; LogCategory category; bool written; };
    const Case cases[] = {
        {1, DefaultLogMask, 1, LogSrv, true},
        {1, DefaultLogMask, 2, LogSrv, false},
        {0, DefaultLogMask, 1, LogSrv, false},
        {3, DefaultLogMask, 3, LogConf, true},
        {3, DefaultLogMask, 3, LogFunc, false},
        {3, DefaultLogMask | 1u << LogFunc, 3, LogFunc, true},
        {3, DefaultLogMask, 1, LogDebug, false},
        {3, DefaultLogMask, 1, LogPerf, false},
        {3, DefaultLogMask, 1, LogBc, false},
        {1, DefaultLogMask, 1, LogPr, true},
        {1, 1u << LogConf, 1, LogConf, true},
        {1, 1u << LogConf, 1, LogSrv, false},
        {1, DefaultLogMask | LogMaskNoStderr, 1, LogSrv, false},
        {1, DefaultLogMask | LogMaskNoDebugger, 1, LogSrv, true},
    };
    for (const Case& c : cases) {
        LogLevel = c.logLevel;
        LogMask = c.logMask;
        StderrCapture capture;
        LOG(c.level, c.category, "line %d", 7);
        std::string text = capture.text();
        EXPECT_EQ(!text.empty(), c.written) << "LogLevel " << c.logLevel << " LogMask " << std::hex << c.logMask
                                            << " level " << c.level << " category " << std::dec << c.category;
    }
}

TEST_F(Log, WritesUngatedLinesWhateverTheSettings)
{
    LogLevel = 0;
    LogMask = 0;
    setDebugOutputSink(collectDebuggerText);
    debuggerText.clear();
    StderrCapture capture;
    LOG_ALWAYS(LogConf, "*ERROR* %s", "failed");
    bool wentOn = false;
    ASSERT(1 + 1 == 3);
    wentOn = true;
    std::string text = capture.text();
    EXPECT_TRUE(wentOn);
    EXPECT_NE(text.find("conf: *ERROR* failed\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("debug: assertion failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("log_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(" (1 + 1 == 3)\r\n"), std::string::npos) << text;
    EXPECT_EQ(debuggerText, text);

    LogMask = LogMaskNoStderr | LogMaskNoDebugger;
    debuggerText.clear();
    StderrCapture silenced;
    LOG_ALWAYS(LogSrv, "nowhere");
    ASSERT(false);
    EXPECT_EQ(silenced.text(), "");
    EXPECT_EQ(debuggerText, "");
}

TEST_F(Log, StartsEveryLineWithTheHeader)
{
    // The line's own clock: time() is coarser and may still tell the second before.
    auto now = [] {
        timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    };
    StderrCapture capture;
    time_t before = now();
    LOG(1, LogSrv, "hello %d", 7);
    std::string text = capture.text();
    time_t after = now();

    Header header;
    ASSERT_TRUE(parseHeader(text, header)) << text;
    EXPECT_EQ(header.rest, "Srv: hello 7\r\n");
    EXPECT_EQ(header.thread, unsigned(gettid()));
    EXPECT_LT(header.millisecond, 1000);
    bool timeMatches = false;
    for (time_t t = before; t <= after; ++t) {
        tm local;
        localtime_r(&t, &local);
        timeMatches |= header.month == local.tm_mon + 1 && header.day == local.tm_mday && header.hour == local.tm_hour &&
                       header.minute == local.tm_min && header.second == local.tm_sec;
    }
    EXPECT_TRUE(timeMatches) << text;
}

TEST_F(Log, CutsLongLinesAndEndsThemWithCrLf)
{
    const std::string longText(5000, 'a');
    struct Case { std::string text; std::string written; };
    const Case cases[] = {
        {longText, std::string(LogLineLimit, 'a') + "\r\n"},
        {std::string(LogLineLimit - 1, 'b') + "\n", std::string(LogLineLimit - 1, 'b') + "\n"},
        {"ends in LF\n", "ends in LF\n"},
        {"ends in CR LF\r\n", "ends in CR LF\r\n"},
        {"plain", "plain\r\n"},
    };
    for (const Case& c : cases) {
        for (bool formatted : {false, true}) {
            StderrCapture capture;
            LogMessage message;
            if (formatted)
                message.format("%s", c.text.c_str());
            else
                message.append(c.text.c_str());
            message.write();
            EXPECT_EQ(capture.text(), c.written) << c.text.substr(0, 20) << (formatted ? " formatted" : " appended");
        }
    }

    StderrCapture capture;
    LOG_ALWAYS(LogSrv, "%s", longText.c_str());
    std::string text = capture.text();
    EXPECT_EQ(text.size(), size_t(LogLineLimit + 2));
    EXPECT_EQ(text.substr(text.size() - 3), "a\r\n");
}

TEST_F(Log, DumpsBytesInHex)
{
    const uint8_t bytes[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                               0x00, 0x1f, 0x20, 0x80};
    StderrCapture capture;
    LogMessage message;
    message.header(LogSrv).append("frame").hexDump(bytes, sizeof bytes).write();
    std::string first = "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef";
    std::string second = "00 1f 20 80 ";
    second += std::string(48 - second.size(), ' ') + ".. \x80";
    std::string expected = "Srv: frame\r\n"
                           " 0000  " + first + std::string(65 - first.size(), ' ') + "\r\n"
                           " 0010  " + second + std::string(65 - second.size(), ' ') + "\r\n";
    EXPECT_EQ(body(capture.text()), expected);
}

TEST_F(Log, TracesMethodsOnlyWithTheirCategory)
{
    LogLevel = 3;
    {
        StderrCapture capture;
        { FUNC_TRACE("iScsiServer::stop"); }
        EXPECT_EQ(capture.text(), "");
    }
    LogMask |= 1u << LogFunc;
    StderrCapture capture;
    { FUNC_TRACE("iScsiServer::stop"); }
    std::string text = capture.text();
    size_t split = text.find('\n') + 1;
    EXPECT_EQ(body(text.substr(0, split)), "func: >>> iScsiServer::stop\r\n");
    EXPECT_EQ(body(text.substr(split)), "func: <<< iScsiServer::stop\r\n");
}

// A peer drives traced methods: a flood of calls writes a burst of entries and exits, then the
// count of the entries left out.
TEST_F(Log, TracesEachMethodAtARate)
{
    LogLevel = 3;
    LogMask |= 1u << LogFunc;
    StderrCapture capture;
    for (int i = 0; i < 1000; ++i) {
        FUNC_TRACE("iScsiConnection::handlePdu");
    }
    std::string text = capture.text();
    int entries = 0;
    int exits = 0;
    for (size_t at = 0; (at = text.find("func: ", at)) != std::string::npos; ++at) {
        entries += text.compare(at, 10, "func: >>> ") == 0;
        exits += text.compare(at, 10, "func: <<< ") == 0;
    }
    EXPECT_GE(entries, 1);
    EXPECT_LE(entries, 100);
    EXPECT_EQ(exits, entries);
}
