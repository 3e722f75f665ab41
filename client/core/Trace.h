#pragma once

// The trace: call sites format a line, which goes to the sinks of its channel; any thread may
// trace or change the sinks. The program only ever registers the default sink, which does
// nothing, or, for tests that drive the program from outside, appends to the file that
// HALVEX_TRACE_FILE names; tests may add a file sink.
enum : int {
    TRACE_INFO = 0,
    TRACE_ERROR = 3,
};

using TraceCallback = void (*)(int level, const char* text);

struct TraceSink {
    TraceCallback callback;
    int channel;
};

constexpr int TraceLineSize = 4096;

void TraceMessage(int channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void DispatchTrace(int level, const char* text, int channel);
void RegisterDefaultTraceSink();
// Only the file sink of HALVEX_TRACE_FILE, when that is set; nothing otherwise.
void RegisterEnvironmentTraceSink();
void RegisterTraceSink(TraceSink sink);
void ClearTraceSinks();
// Appends every later line of channel 0 to the file; for tests only.
bool RegisterTraceFileSink(const char* path);
