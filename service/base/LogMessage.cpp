#include "LogMessage.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <cstring>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "Handle.h"
#include "Heap.h"
#include "LogPeer.h"
#include "PeerLines.h"

std::atomic<int> LogLevel{DefaultLogLevel};
std::atomic<uint32_t> LogMask{DefaultLogMask};

namespace {

const char* const CategoryPrefix[] = {
    "error: ", "func: ", "debug: ", "Srv: ", "Params: ", "C", "T", "S", "SCSI: ", "SPTI: ", "img: ",
    "perf: ", "conf: ", "ntsrv: ", "bc: ", "ScsiFlt: ", "Plugin: ", "iSNS: ", "ntfy: ", "Tgt: ", "PR: ",
};

// A test may set it while the engine's threads write lines.
std::atomic<DebugOutputSink> debugSink{nullptr};

}

const char* logCategoryPrefix(LogCategory category)
{
    return unsigned(category) < std::size(CategoryPrefix) ? CategoryPrefix[category] : "";
}

void setDebugOutputSink(DebugOutputSink sink)
{
    debugSink.store(sink, std::memory_order_release);
}

LogMessage::~LogMessage()
{
    if (m_buf && m_owned)
        heapFree(m_buf);
}

bool LogMessage::ensureBuffer()
{
    if (!m_buf)
        m_buf = static_cast<char*>(heapAlloc(LogBlockSize));
    return m_len < LogLineLimit;
}

LogMessage& LogMessage::header(LogCategory category)
{
    timeval now;
    gettimeofday(&now, nullptr);
    tm local;
    localtime_r(&now.tv_sec, &local);
    return format("%d/%d %d:%02d:%02d.%03d %x %s", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, int(now.tv_usec / 1000), unsigned(gettid()), logCategoryPrefix(category));
}

LogMessage& LogMessage::format(const char* fmt, ...)
{
    if (!ensureBuffer())
        return *this;
    va_list args;
    va_start(args, fmt);
    int room = LogLineLimit - m_len;
    int written = std::vsnprintf(m_buf + m_len, size_t(room) + 1, fmt, args);
    va_end(args);
    if (written > 0)
        m_len += written < room ? written : room;
    return *this;
}

LogMessage& LogMessage::append(const char* text)
{
    if (!ensureBuffer() || !text)
        return *this;
    while (*text && m_len < LogLineLimit)
        m_buf[m_len++] = *text++;
    return *this;
}

LogMessage& LogMessage::hexDump(const void* bytes, int count)
{
    append("\r\n");
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    for (int offset = 0; offset < count && m_len < LogLineLimit; offset += 16) {
        char field[66];
        std::memset(field, ' ', 65);
        field[65] = 0;
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 16 && offset + i < count; ++i) {
            uint8_t b = data[offset + i];
            field[3 * i] = digits[b >> 4];
            field[3 * i + 1] = digits[b & 15];
            field[48 + i] = b < 0x20 ? '.' : char(b);
        }
        format(" %04x  %65s\r\n", offset, field);
    }
    return *this;
}

void LogMessage::write()
{
    if (!m_buf)
        return;
    // The block holds 4094 text bytes, CR LF and the terminator.
    if (m_len > 0 && m_buf[m_len - 1] != '\n') {
        m_buf[m_len++] = '\r';
        m_buf[m_len++] = '\n';
    }
    m_buf[m_len] = 0;
    if (!(LogMask & LogMaskNoStderr))
        (void)!::write(STDERR_FILENO, m_buf, size_t(m_len));
    DebugOutputSink sink = debugSink.load(std::memory_order_acquire);
    if (!(LogMask & LogMaskNoDebugger) && sink)
        sink(m_buf, m_len);
    m_len = 0;
}

void assertionFailed(const char* file, int line, const char* condition)
{
    LOG_ALWAYS(LogDebug, "assertion failed: %s:%d (%s)", file, line, condition);
}

void bugCheck(const char* file, int line, const char* condition)
{
    // Heap exhaustion ends here too, so this line must not allocate.
    char storage[LogBlockSize];
    LogMessage message(storage);
    message.header(LogDebug).format("*BUG CHECK* %s:%d: '%s' failed", file, line, condition).write();
    std::exit(BugCheckExitCode);
}

FuncTrace::FuncTrace(const char* name, LineRateLimit& lines) : m_name(name)
{
    if (!logEnabled(3, LogFunc))
        return;
    if (uint32_t peer = logPeer()) {
        m_logged = peerLineAllowed(peer, &lines, 3, LogFunc);
        if (m_logged)
            LOG_ALWAYS(LogFunc, ">>> %s", m_name);
        return;
    }
    static std::mutex lock;
    int suppressed;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!lines.allow(monotonicMs()))
            return;
        suppressed = lines.takeSuppressed();
    }
    m_logged = true;
    if (suppressed)
        LOG_ALWAYS(LogFunc, "%d lines like the next one were not logged.", suppressed);
    LOG_ALWAYS(LogFunc, ">>> %s", m_name);
}

FuncTrace::~FuncTrace()
{
    if (m_logged)
        LOG(3, LogFunc, "<<< %s", m_name);
}
