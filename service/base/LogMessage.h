#pragma once
#include <atomic>
#include <cstdint>

#include "LineRateLimit.h"
#include "String.h"

// Bit of LogMask that enables a category; the prefix table is in LogMessage.cpp.
enum LogCategory : int {
    LogError = 0,
    LogFunc = 1,
    LogDebug = 2,
    LogSrv = 3,
    LogParams = 4,
    LogConn = 5,
    LogTask = 6,
    LogSess = 7,
    LogScsi = 8,
    LogSpti = 9,
    LogImg = 10,
    LogPerf = 11,
    LogConf = 12,
    LogNtSrv = 13,
    LogBc = 14,
    LogScsiFlt = 15,
    LogPlugin = 16,
    LogIsns = 17,
    LogNtfy = 18,
    LogTgt = 19,
    LogPr = 20,
};

constexpr int DefaultLogLevel = 1;
constexpr uint32_t DefaultLogMask = 0x1FB7F9;
constexpr uint32_t LogMaskNoStderr = 1u << 30;
constexpr uint32_t LogMaskNoDebugger = 1u << 31;
constexpr int LogLineLimit = 4094;
// The text, the CR LF that writing may add, and the terminator.
constexpr int LogBlockSize = LogLineLimit + 3;
constexpr int BugCheckExitCode = 2;

// Read by every thread at each line and set at run time by `set`, so they are atomic.
extern std::atomic<int> LogLevel;
extern std::atomic<uint32_t> LogMask;

const char* logCategoryPrefix(LogCategory category);

inline bool logEnabled(int level, LogCategory category)
{
    return LogLevel.load(std::memory_order_relaxed) >= level &&
           (LogMask.load(std::memory_order_relaxed) >> category) & 1u;
}

// One log line under construction; its block is allocated on the first append.
class LogMessage {
public:
    LogMessage() = default;
    // Builds into caller storage of LogBlockSize bytes: for lines that must not allocate.
    explicit LogMessage(char* storage) : m_buf(storage), m_owned(false) {}
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    ~LogMessage();

    LogMessage& header(LogCategory category);
    LogMessage& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    LogMessage& append(const char* text);
    LogMessage& hexDump(const void* bytes, int count);
    void write();

    const char* text() const { return m_buf ? m_buf : ""; }
    int length() const { return m_len; }

private:
    bool ensureBuffer();

    char* m_buf = nullptr;
    int m_len = 0;
    bool m_owned = true;
};

// Where the debugger output goes on this platform: nowhere unless a sink is set.
using DebugOutputSink = void (*)(const char* text, int length);
void setDebugOutputSink(DebugOutputSink sink);

[[gnu::cold]] void assertionFailed(const char* file, int line, const char* condition);
[[noreturn, gnu::cold]] void bugCheck(const char* file, int line, const char* condition);

// Logs entry and exit of a traced method at level 3 in category 1. A peer drives most traced
// methods, so an entry goes through the budget of the thread's peer, or through its site's line
// limit on a thread that serves none: an exit is logged when its entry was.
class FuncTrace {
public:
    FuncTrace(const char* name, LineRateLimit& lines);
    ~FuncTrace();
    FuncTrace(const FuncTrace&) = delete;
    FuncTrace& operator=(const FuncTrace&) = delete;

private:
    const char* m_name;
    bool m_logged = false;
};

// The gate stands before the line is built, so a disabled line costs two comparisons.
#define LOG(level, category, ...)                                          \
    do {                                                                   \
        if (logEnabled((level), (category))) {                             \
            LogMessage logLine_;                                           \
            logLine_.header(category).format(__VA_ARGS__).write();         \
        }                                                                  \
    } while (0)

#define LOG_ALWAYS(category, ...)                                          \
    do {                                                                   \
        LogMessage logLine_;                                               \
        logLine_.header(category).format(__VA_ARGS__).write();             \
    } while (0)

#define ASSERT(condition) \
    ((condition) ? (void)0 : assertionFailed(__FILE__, __LINE__, #condition))

#define BUG_CHECK(condition) \
    ((condition) ? (void)0 : bugCheck(__FILE__, __LINE__, #condition))

#define FUNC_TRACE(name)                                                   \
    static LineRateLimit funcTraceLines_{SiteLineBurst, SiteLineIntervalMs}; \
    FuncTrace funcTrace_(name, funcTraceLines_)
