#pragma once
#include <cstdint>

#include "LogMessage.h"
#include "ThreadLog.h"

// Every log line while it lives, whatever the level and mask.
class LogLines : public ThreadLog {
public:
    LogLines() : m_level(LogLevel), m_mask(LogMask)
    {
        LogLevel = 3;
        LogMask = (0xFFFFFFFFu & ~LogMaskNoDebugger) | LogMaskNoStderr;
    }
    ~LogLines()
    {
        LogLevel = m_level;
        LogMask = m_mask;
    }

private:
    int m_level;
    uint32_t m_mask;
};
