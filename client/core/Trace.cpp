#include "Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t DispatchBufferSize = 32786;

// Workers trace while a new wizard's set-up rebuilds the list: both the list and the file are
// reached under this lock only.
std::mutex g_traceLock;
std::vector<TraceSink> g_traceSinks;
std::unique_ptr<FILE, int (*)(FILE*)> g_traceFile(nullptr, std::fclose);

void addSink(TraceSink sink)
{
    for (const TraceSink& known : g_traceSinks) {
        if (known.callback == sink.callback && known.channel == sink.channel)
            return;
    }
    g_traceSinks.push_back(sink);
}

void emptySink(int, const char*)
{
}

void fileSink(int level, const char* text)
{
    if (!g_traceFile)
        return;
    std::fprintf(g_traceFile.get(), "%d %s\n", level, text);
    std::fflush(g_traceFile.get());
}

}

void TraceMessage(int channel, int level, const char* format, ...)
{
    // A longer line is cut at the buffer's end by vsnprintf.
    char line[TraceLineSize] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    char text[DispatchBufferSize] = {};
    std::memcpy(text, line, sizeof line);
    DispatchTrace(level, text, channel);
}

void DispatchTrace(int level, const char* text, int channel)
{
    std::lock_guard guard(g_traceLock);
    for (const TraceSink& sink : g_traceSinks) {
        if (sink.channel == channel && sink.callback)
            sink.callback(level, text);
    }
}

void RegisterTraceSink(TraceSink sink)
{
    std::lock_guard guard(g_traceLock);
    addSink(sink);
}

void RegisterDefaultTraceSink()
{
    RegisterTraceSink({emptySink, 0});
    RegisterEnvironmentTraceSink();
}

void RegisterEnvironmentTraceSink()
{
    const char* path = std::getenv("HALVEX_TRACE_FILE");
    if (!path || !*path)
        return;
    std::lock_guard guard(g_traceLock);
    if (!g_traceFile)
        g_traceFile.reset(std::fopen(path, "a"));
    if (g_traceFile)
        addSink({fileSink, 0});
}

void ClearTraceSinks()
{
    std::lock_guard guard(g_traceLock);
    g_traceSinks.clear();
}

bool RegisterTraceFileSink(const char* path)
{
    std::lock_guard guard(g_traceLock);
    g_traceFile.reset(std::fopen(path, "a"));
    if (!g_traceFile)
        return false;
    addSink({fileSink, 0});
    return true;
}
