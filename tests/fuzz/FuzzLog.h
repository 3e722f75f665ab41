#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LogMessage.h"

// A line of the failed-assertion kind: the text right after the time and thread of its header,
// which a logged input cannot reach.
inline bool isAssertionLine(const char* text)
{
    for (int spaces = 0; spaces < 3; ++spaces) {
        text = std::strchr(text, ' ');
        if (!text)
            return false;
        ++text;
    }
    static const char Mark[] = "debug: assertion failed: ";
    return std::strncmp(text, Mark, sizeof Mark - 1) == 0;
}

// The log lines are built (hostile text passes through the formatting) but go nowhere, except
// a failed assertion, which ends the run as a finding.
inline void fuzzLogSink(const char* text, int length)
{
    if (!isAssertionLine(text))
        return;
    std::fwrite(text, 1, size_t(length), stderr);
    std::abort();
}

inline void quietFuzzLog()
{
    LogLevel = 2;
    LogMask = (DefaultLogMask | LogMaskNoStderr) & ~LogMaskNoDebugger;
    setDebugOutputSink(fuzzLogSink);
}
